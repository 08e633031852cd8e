#include "picture/sample_sequence.h"

namespace qz {

int64_t TicksUntilDue(int64_t originTicks, int64_t elapsedMs, int64_t nowTicks) {
    int64_t offset = 0;
    if (__builtin_mul_overflow(elapsedMs, kTicksPerMs, &offset)) {
        return elapsedMs > 0 ? INT64_MAX : INT64_MIN;
    }
    int64_t due = 0;
    if (__builtin_add_overflow(originTicks, offset, &due)) {
        return offset > 0 ? INT64_MAX : INT64_MIN;
    }
    int64_t ticks = 0;
    if (__builtin_sub_overflow(due, nowTicks, &ticks)) {
        return due > nowTicks ? INT64_MAX : INT64_MIN;
    }
    return ticks;
}

uint32_t WaitMsForTicks(int64_t ticks) {
    if (ticks <= 0) return 0;
    const int64_t ms = ticks / kTicksPerMs + (ticks % kTicksPerMs != 0 ? 1 : 0);
    return ms > int64_t(kMaxWaitMs) ? kMaxWaitMs : uint32_t(ms);
}

PictureDecision DecidePicture(int32_t outWidth, int32_t outHeight, const FrameTake& take) {
    PictureDecision d{PictureKind::kBrokenOutput, Letterbox{}};
    if (outWidth <= 0 || outHeight <= 0) return d;
    d.kind = PictureKind::kBlack;
    if (take.outcome != TakeOutcome::kFrame) return d;
    // The rule is the section's, on the copy's length (header included): more pixel bytes than
    // the capacity holds cannot have come from a valid frame, and the sum would wrap.
    if (take.pixelBytes > kCapacity - kFrameHeaderBytes ||
        !IsValidFrame(take.header, kFrameHeaderBytes + take.pixelBytes)) {
        return d;
    }
    if (ComputeLetterbox(outWidth, outHeight, take.header.width, take.header.height, &d.box.scale,
                         &d.box.xOffset, &d.box.yOffset) != Status::kOk) {
        return d;
    }
    d.kind = PictureKind::kPicture;
    return d;
}

}  // namespace qz
