// The frame section's byte layout: the contract between the camera and every writer.
// Platform-free; the camera's channel code, the test writer and the tools all include it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz {

// Names of the three kernel objects, used as they stand (no namespace prefix).
inline constexpr wchar_t kSectionName[] = L"QZOrvenak_Data";
inline constexpr wchar_t kMutexName[] = L"QZOrvenak_Read";
inline constexpr wchar_t kEventName[] = L"QZOrvenak_Write";

inline constexpr uint32_t kSectionBytes = 12000012;
inline constexpr uint32_t kSectionHeaderBytes = 8;
inline constexpr uint32_t kPayloadAreaBytes = kSectionBytes - kSectionHeaderBytes;  // 12000004
inline constexpr uint32_t kCapacity = 12000000;
inline constexpr uint32_t kFrameHeaderBytes = 16;
inline constexpr uint32_t kInitialLength = kFrameHeaderBytes + 3;  // one black pixel

#pragma pack(push, 1)
struct FrameHeader {
    int32_t width;
    int32_t height;
    int64_t stamp;  // milliseconds
};

struct FrameSection {
    uint32_t capacity;
    uint32_t length;  // payload bytes from offset 8: FrameHeader + pixel bytes
    FrameHeader header;
    uint8_t pixels[1];  // length - 16 bytes follow
};
#pragma pack(pop)

static_assert(sizeof(FrameHeader) == 16);
static_assert(offsetof(FrameHeader, width) == 0);
static_assert(offsetof(FrameHeader, height) == 4);
static_assert(offsetof(FrameHeader, stamp) == 8);
static_assert(offsetof(FrameSection, capacity) == 0);
static_assert(offsetof(FrameSection, length) == 4);
static_assert(offsetof(FrameSection, header) == 8);
static_assert(offsetof(FrameSection, pixels) == 24);

}  // namespace qz
