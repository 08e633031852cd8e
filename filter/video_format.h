// The pin's picture formats as plain numbers: the image-size rule, the capability table and the
// values of the capability record. Platform-free; the pin translates them into DirectShow
// structures at the seam.
#pragma once

#include <cstdint>

namespace qz {

// The current output format at creation: 15 frames per second at 1980 x 1080. The width is
// 1980, not 1920, on purpose: clients have long been offered this size and save it.
inline constexpr int64_t kDefaultAvgTimePerFrame = 666666;
inline constexpr int32_t kDefaultWidth = 1980;
inline constexpr int32_t kDefaultHeight = 1080;

inline constexpr int32_t kBitsPerPixel = 24;
inline constexpr uint32_t kBytesPerPixel = 3;

// Bytes in one row: 3 x width rounded up to a multiple of 4, in unsigned 32-bit arithmetic, so
// absurd widths wrap exactly as every DirectShow client computes them.
uint32_t ImageStride(int32_t width);

// Stride x |height|, modulo 2^32. A negative (top-down) height gives the same size.
uint32_t ImageSize(int32_t width, int32_t height);

// True when the exact, unwrapped image size of a format is below 2^32, so ImageSize() is the
// real byte count. Formats without pixels (width or height 0, negative width) fit.
bool ImageSizeFits(int32_t width, int32_t height);

struct FrameSize {
    int32_t width;
    int32_t height;
};

inline constexpr int kCapabilityCount = 5;
inline constexpr int kCapabilityRecordBytes = 128;

// The capability of an index; every index outside 0..4 (negative ones too) gives 640 x 480.
FrameSize CapabilityAt(int index);

// Values of the capability record that are the same for every entry; only the maximum output
// size is the entry's own.
namespace caps {
inline constexpr FrameSize kInputSize = {1980, 1080};
inline constexpr FrameSize kMinCroppingSize = {160, 120};
inline constexpr FrameSize kMaxCroppingSize = {160, 120};
inline constexpr int32_t kCropGranularityX = 160;
inline constexpr int32_t kCropGranularityY = 120;
inline constexpr int32_t kCropAlignX = 1;
inline constexpr int32_t kCropAlignY = 1;
inline constexpr FrameSize kMinOutputSize = {160, 120};
inline constexpr int32_t kOutputGranularityX = 1;
inline constexpr int32_t kOutputGranularityY = 1;
inline constexpr int64_t kMinFrameInterval = 666666;    // 15 frames per second
inline constexpr int64_t kMaxFrameInterval = 10000000;  // 1 frame per second
inline constexpr int32_t kMinBitsPerSecond = 160 * 120 * 24 * 1;
inline constexpr int32_t kMaxBitsPerSecond = 1980 * 1080 * 24 * 15;
}  // namespace caps

}  // namespace qz
