// The age code: qzfeed's wall-clock time drawn into a frame (qzfeed --age-code), read back from
// the camera's samples by `qzcam check` to tell how old a picture was when it arrived. Both run on
// one machine and read one clock, the system time in milliseconds.
//
// The code is a band across the whole width of the picture's bottom rows: 64 cells side by side,
// each all white (1) or all black (0). Cells 0 and 63 are always white, so a reader finds the
// picture's left and right edges in a letterboxed sample whatever size it was scaled to; cells 1
// and 62 are black; cells 2-49 hold 48 bits of the time, most significant first; cells 50-61 a
// 12-bit check. The camera scales by nearest neighbour, which keeps cells whole: a band of at
// least 8 rows and cells of at least 4 pixels survive a scale down to a quarter. Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qzfeed {

// The smallest picture that carries a code (smaller ones are sent without).
constexpr int32_t kAgeCodeMinWidth = 256;
constexpr int32_t kAgeCodeMinHeight = 96;

// Draws the code for `ms` into the first stored rows (the bottom ones shown) of a packed picture,
// 3 bytes per pixel. False, and nothing drawn, for a picture smaller than the minimum.
bool DrawAgeCode(uint8_t* pixels, int32_t width, int32_t height, int64_t ms);

// Finds a code in an image of `width` x `height` pixels, 3 bytes a pixel in either byte order,
// `stride` bytes a row, first row at the bottom (a bottom-up DIB, as the camera's samples are),
// with the picture anywhere inside it. False when no valid code is there.
bool ReadAgeCode(const uint8_t* image, int32_t width, int32_t height, size_t stride, int64_t* ms);

}  // namespace qzfeed
