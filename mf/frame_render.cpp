/*
 * Fills one sample buffer from a feed frame or with black. The buffer is measured before anything
 * is written, then DecidePicture judges the frame, and its verdict selects either the mapper or a
 * black fill in the format's own layout.
 */
#include "mf/frame_render.h"

#include "picture/sample_sequence.h"

namespace qz {

namespace {

// Sizes are tested while still signed, since a negative height would become a huge row count. The
// products are 64-bit so that they cannot wrap and pass.
bool Fits(const VideoFormat& format, const LockedPicture& out) {
    if (out.first == nullptr || format.width <= 0 || format.height <= 0) return false;
    const uint64_t rowBytes = DefaultStride(format);
    if (out.pitch < rowBytes) return false;
    // NV12's UV rows are half the height rounded up: height 5 needs 5 + 3 = 8 rows.
    const uint64_t rows = format.layout == PixelLayout::kNv12
                              ? uint64_t(format.height) + (uint64_t(format.height) + 1) / 2
                              : uint64_t(format.height);
    // The mapper writes every row whole, padding included.
    return rows * out.pitch <= out.bytes;
}

}  // namespace

RenderOutcome RenderSample(YuvMapper& mapper, const VideoFormat& format, const FeedFrame* frame,
                           const LockedPicture& out) {
    if (!Fits(format, out)) return RenderOutcome::kFailed;
    // Also built for YUY2, where it goes unused; Fits keeps the UV pointer at most one past the
    // buffer.
    const Nv12Picture nv12{out.first, out.pitch,    out.first + uint64_t(out.pitch) * format.height,
                           out.pitch, format.width, format.height};
    const Yuy2Picture yuy2{out.first, out.pitch, format.width, format.height};
    const bool isNv12 = format.layout == PixelLayout::kNv12;

    FrameTake take;
    take.outcome = TakeOutcome::kFailed;  // no frame to show: black
    if (frame != nullptr) {
        take.outcome = TakeOutcome::kFrame;
        take.header = frame->header;
        take.pixels = frame->pixels;
        // A null pointer counts as zero bytes, whatever the feed claims.
        take.pixelBytes = frame->pixels != nullptr ? frame->pixelBytes : 0;
    }
    const PictureDecision decision = DecidePicture(format.width, format.height, take);
    if (decision.kind == PictureKind::kPicture) {
        const SourcePicture src{take.pixels, take.pixelBytes, take.header.width,
                                take.header.height};
        const Status status = isNv12 ? mapper.RenderNv12(decision.box, src, nv12)
                                     : mapper.RenderYuy2(decision.box, src, yuy2);
        // A mapper failure is reported without a black fill.
        return status == Status::kOk ? RenderOutcome::kPicture : RenderOutcome::kFailed;
    }
    if (isNv12) {
        FillBlack(nv12);
    } else {
        FillBlack(yuy2);
    }
    return RenderOutcome::kBlack;
}

}  // namespace qz
