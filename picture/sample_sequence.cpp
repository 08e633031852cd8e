#include "picture/sample_sequence.h"

namespace qz {

namespace {

int64_t SaturatingMul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) == (b < 0) ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Whole intervals by which `now` lies past the clock's due time, and the clock moved by them.
int64_t SkipSlots(SampleClock& clock, int64_t intervalMs, int64_t intervalTicks, int64_t behind) {
    const int64_t slots = behind / intervalTicks;
    // slots x intervalMs <= behind / kTicksPerMs: no overflow.
    clock.elapsedMs = SaturatingAdd(clock.elapsedMs, slots * intervalMs);
    clock.discontinuity = true;
    return slots;
}

}  // namespace

int64_t PlanSample(SampleClock& clock, int64_t intervalMs, const StreamReading& now) {
    const bool newRun = now.run != clock.run;
    if (newRun) {
        clock.run = now.run;
        clock.restUntilTicks = INT64_MIN;
    }
    if (intervalMs <= 0) return 0;
    const int64_t intervalTicks = SaturatingMul(intervalMs, kTicksPerMs);
    const int64_t behind =
        SaturatingSub(now.streamTicks, SaturatingMul(clock.elapsedMs, kTicksPerMs));
    if (newRun && clock.frameNumber == 0) {
        // The session's first sample is taken at once, in the slot of the stream time: a graph
        // starts its stream time a little after the Run, and a capture device streams from the
        // Run on, so the first samples may start before 0.
        int64_t slots = now.streamTicks / intervalTicks;
        if (now.streamTicks < 0 && now.streamTicks % intervalTicks != 0) --slots;
        clock.elapsedMs = SaturatingMul(slots, intervalMs);
        return 0;
    }
    if (newRun) {
        if (behind >= intervalTicks) SkipSlots(clock, intervalMs, intervalTicks, behind);
    } else if (behind > intervalTicks) {
        const int64_t slots = SkipSlots(clock, intervalMs, intervalTicks, behind);
        clock.frameNumber = SaturatingAdd(clock.frameNumber, slots);
        clock.dropped = SaturatingAdd(clock.dropped, slots);
    }
    const int64_t untilDue =
        SaturatingSub(SaturatingMul(clock.elapsedMs, kTicksPerMs), now.streamTicks);
    const int64_t untilRested = SaturatingSub(clock.restUntilTicks, now.streamTicks);
    return untilDue > untilRested ? untilDue : untilRested;
}

void CompleteSample(SampleClock& clock, int64_t intervalMs, const FrameTake& take,
                    int64_t nowTicks) {
    clock.elapsedMs = AdvanceElapsedMs(clock.elapsedMs, intervalMs);
    clock.frameNumber = SaturatingAdd(clock.frameNumber, 1);
    clock.discontinuity = false;
    const int64_t work = SaturatingSub(nowTicks, take.workStartTicks);
    clock.restUntilTicks = work > 0 ? SaturatingAdd(nowTicks, work) : INT64_MIN;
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
