// Pixel rows into the frame section's order, and whole frames out of a byte stream.
// Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qzfeed {

enum class ByteOrder { kRgb, kBgr };
enum class RowOrder { kTopDown, kBottomUp };

// Copies a width x height picture of 3-byte pixels (`stride` bytes from one row's start to the
// next, rows in `rows` order, bytes in `bytes` order) into `stored`: red, green, blue, rows packed
// at width * 3 bytes, the bottom row first, as the frame section holds them.
void ToStored(const uint8_t* source, size_t stride, int32_t width, int32_t height, ByteOrder bytes,
              RowOrder rows, uint8_t* stored);

// Reads one frame of `frameBytes` bytes through `read` (which answers how many bytes it put at
// the address, at most the count asked, and 0 at the end of the stream). The result tells a whole
// frame from the end of the stream, and from a stream that ended inside a frame: `got` bytes of
// it arrived, and the frame must not be shown.
struct FrameRead {
    enum Kind { kFrame, kEnd, kPartial } kind;
    size_t got;
};
FrameRead ReadFrame(const std::function<size_t(uint8_t*, size_t)>& read, uint8_t* frame,
                    size_t frameBytes);

// The pacing of a feed at `rate` frames per second: the time, in milliseconds from the start, at
// which frame `n` is due. Exact for any rate (no drift accumulates from rounding).
inline int64_t DueMs(uint64_t n, double rate) {
    return int64_t(double(n) * 1000.0 / rate);
}

// The stamp of a frame written `elapsedMs` after the start when the one before had `previous`
// (-1 before the first): the elapsed time, kept increasing when the clock has not moved on.
inline int64_t NextStamp(int64_t previous, int64_t elapsedMs) {
    return elapsedMs > previous ? elapsedMs : previous + 1;
}

}  // namespace qzfeed
