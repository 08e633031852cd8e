/*
 * Rearranges picture rows into packed, bottom-first RGB, and gathers whole frames from a source
 * that may deliver them in pieces. The caller owns every buffer, and no state is kept between
 * calls.
 */
#include "tools/qzfeed/pixels.h"

namespace qzfeed {

void ToStored(const uint8_t* source, size_t stride, int32_t width, int32_t height, ByteOrder bytes,
              RowOrder rows, uint8_t* stored) {
    const size_t w = size_t(width > 0 ? width : 0);
    const size_t h = size_t(height > 0 ? height : 0);
    for (size_t y = 0; y < h; ++y) {
        // Stored row y is the picture's y-th row from the bottom.
        const size_t from = rows == RowOrder::kBottomUp ? y : h - 1 - y;
        const uint8_t* in = source + from * stride;
        uint8_t* out = stored + y * w * 3;
        if (bytes == ByteOrder::kRgb) {
            for (size_t k = 0; k < w * 3; ++k) out[k] = in[k];
        } else {
            for (size_t x = 0; x < w; ++x, in += 3, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
        }
    }
}

FrameRead ReadFrame(const std::function<size_t(uint8_t*, size_t)>& read, uint8_t* frame,
                    size_t frameBytes) {
    size_t got = 0;
    while (got < frameBytes) {
        const size_t n = read(frame + got, frameBytes - got);
        if (n == 0) break;
        // A count larger than asked is cut to the space left, so got cannot pass frameBytes.
        got += n < frameBytes - got ? n : frameBytes - got;
    }
    // With frameBytes 0 the loop never runs and the answer is kFrame, not kEnd.
    if (got == frameBytes) return {FrameRead::kFrame, got};
    return {got == 0 ? FrameRead::kEnd : FrameRead::kPartial, got};
}

}  // namespace qzfeed
