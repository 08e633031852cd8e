// The frame section's byte layout in the camera's own names. The layout itself is defined once,
// in include/qz_frame_layout.h, which companion developers use from C; this header only gives
// its parts their qz:: names. Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/qz_frame_layout.h"

namespace qz {

// Names of the three kernel objects, used as they stand (no namespace prefix).
inline constexpr wchar_t kSectionName[] = QZ_SECTION_NAME;
inline constexpr wchar_t kMutexName[] = QZ_MUTEX_NAME;
inline constexpr wchar_t kEventName[] = QZ_EVENT_NAME;

inline constexpr uint32_t kSectionBytes = QZ_SECTION_BYTES;
inline constexpr uint32_t kSectionHeaderBytes = QZ_SECTION_HEADER_BYTES;
inline constexpr uint32_t kPayloadAreaBytes = kSectionBytes - kSectionHeaderBytes;  // 12000004
inline constexpr uint32_t kCapacity = QZ_CAPACITY;
inline constexpr uint32_t kFrameHeaderBytes = QZ_FRAME_HEADER_BYTES;
inline constexpr uint32_t kInitialLength = kFrameHeaderBytes + 3;  // one black pixel

using FrameHeader = ::QZFrameHeader;
using FrameSection = ::QZFrameSection;

}  // namespace qz
