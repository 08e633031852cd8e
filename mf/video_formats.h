// The formats the Media Foundation stream offers, as plain data: NV12 and YUY2 at the DirectShow
// pin's five sizes and at 1920 x 1080, each at 30 and 15 frames per second. Platform-free; the
// COM layer turns each entry into a media type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz {

enum class PixelLayout : uint8_t { kNv12, kYuy2 };

inline constexpr uint32_t kFourCcNv12 = 0x3231564Eu;  // 'N' 'V' '1' '2'
inline constexpr uint32_t kFourCcYuy2 = 0x32595559u;  // 'Y' 'U' 'Y' '2'

struct VideoFormat {
    PixelLayout layout;
    int32_t width;
    int32_t height;
    uint32_t framesPerSecond;
};

inline constexpr size_t kVideoFormatCount = 24;

// The offered formats in the order the stream lists them; entry 0 is the current type of a new
// source (NV12, 1920 x 1080, 30 frames per second: the size and layout such applications expect).
size_t VideoFormatCount() noexcept;
const VideoFormat& VideoFormatAt(size_t index) noexcept;

uint32_t FourCc(PixelLayout layout) noexcept;

// The index of the offered format with these fields, or VideoFormatCount() when none matches.
size_t FindVideoFormat(uint32_t fourCc, int32_t width, int32_t height, uint32_t rateNumerator,
                       uint32_t rateDenominator) noexcept;

// Bytes from one row to the next of the tightly packed picture (the default stride): width for
// NV12's Y plane (and its UV plane), 2 x width for YUY2.
uint32_t DefaultStride(const VideoFormat& format) noexcept;

// Bytes of one tightly packed picture: width x height x 3 / 2 (NV12) or width x height x 2.
uint32_t PictureBytes(const VideoFormat& format) noexcept;

// The frame interval in 100-nanosecond units, rounded to the nearest tick.
int64_t FrameInterval(const VideoFormat& format) noexcept;

}  // namespace qz
