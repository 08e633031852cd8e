// How one sample takes its frame, as plain logic: the live pace, the read, the repeat check with
// its wait, the second read, and whether the sample shows the frame or black. The pin passes in
// the monotonic clock, the waits (which end early on a stop request), the read and the release,
// so a table test can record every wait and read. Platform-free.
//
// Pacing: sample n is due when the production's monotonic clock reaches its start time, counted
// from the first sample of the run. Due times are absolute, so a sample that comes late (a slow
// downstream, a repeat wait) does not push the later ones back: the average rate stays the
// frame rate and the start times stay with the wall clock. The frame is read at the due time,
// not one interval early, so the picture is as new as the writer's last frame.
#pragma once

#include <cstdint>

#include "channel/frame_layout.h"
#include "channel/frame_rules.h"
#include "picture/frame_clock.h"
#include "picture/letterbox.h"

namespace qz {

// 100-nanosecond units, the unit of sample times and of the pin's monotonic clock.
inline constexpr int64_t kTicksPerMs = 10000;

// Ticks from `nowTicks` until the sample that starts at `elapsedMs` is due, for a run whose
// first sample was taken at `originTicks`; 0 or less when it is due. Saturates instead of
// wrapping, so an absurd interval gives a far future or a past, never the wrong sign.
int64_t TicksUntilDue(int64_t originTicks, int64_t elapsedMs, int64_t nowTicks);

// A wait of `ticks` in whole milliseconds, rounded up (a wait never ends before the due time),
// clamped to 0..kMaxWaitMs.
uint32_t WaitMsForTicks(int64_t ticks);

// The frame clock and the pace of one production run. Streaming thread only. The first three
// fields keep the names under which the system's documents describe the frame clock
// (m_elapsedMs, m_frameNumber, m_lastFrameStamp).
struct SampleClock {
    int64_t elapsedMs = 0;
    int64_t frameNumber = 0;
    int64_t lastFrameStamp = -1;  // negative: no frame taken yet, the repeat check is off
    int64_t originTicks = 0;      // set by the run's first sample
};

enum class TakeOutcome : uint8_t {
    kFrame,    // the view below is held and must be released
    kStopped,  // a stop request ended a wait; nothing held
    kFailed,   // a read or a release failed (its code in `result`); nothing held
};

struct FrameTake {
    FrameHeader header{};  // first: the packed header stays aligned for whoever reads it
    TakeOutcome outcome = TakeOutcome::kFailed;
    int32_t result = 0;  // the reader's last answer (an HRESULT where there is one; < 0 fails)
    const uint8_t* pixels = nullptr;
    uint32_t pixelBytes = 0;
};

// The frame for the next sample, in this order:
//  1. the pace: the run's first sample (frameNumber 0) sets the origin and does not wait; every
//     other one waits until it is due;
//  2. read the newest frame;
//  3. if it is less than half an interval newer than the last one taken (and one was taken),
//     release it, wait half the interval and read once more; the second frame is used whatever
//     its stamp;
//  4. the stamp of the frame taken becomes the last one.
// The port is the platform's side, with four operations: int64_t Now() (ticks of a monotonic
// clock); bool Wait(uint32_t ms), false when a stop request ended it; int32_t Read(FrameHeader&,
// const uint8_t*& pixels, uint32_t& pixelBytes), which hands out a view unless it fails (< 0);
// int32_t Release(const uint8_t* pixels), < 0 on failure. A reader that cannot refresh its copy
// hands out the last good one, so a read fails only for a broken call.
template <class Port>
FrameTake TakeFrame(SampleClock& clock, int64_t intervalMs, Port& port) {
    FrameTake take;
    if (clock.frameNumber == 0) {
        clock.originTicks = port.Now();
    } else {
        for (;;) {
            const int64_t ticks = TicksUntilDue(clock.originTicks, clock.elapsedMs, port.Now());
            if (ticks <= 0) break;
            if (!port.Wait(WaitMsForTicks(ticks))) {
                take.outcome = TakeOutcome::kStopped;
                return take;
            }
        }
    }

    const auto read = [&]() {
        take.result = port.Read(take.header, take.pixels, take.pixelBytes);
        take.outcome = take.result < 0 ? TakeOutcome::kFailed : TakeOutcome::kFrame;
        return take.outcome == TakeOutcome::kFrame;
    };
    if (!read()) return take;

    if (NeedsRepeatWait(clock.lastFrameStamp, take.header.stamp, intervalMs)) {
        take.result = port.Release(take.pixels);
        if (take.result < 0) {
            take.outcome = TakeOutcome::kFailed;
            return take;
        }
        if (!port.Wait(RepeatWaitMs(intervalMs))) {
            take.outcome = TakeOutcome::kStopped;
            return take;
        }
        if (!read()) return take;
    }
    clock.lastFrameStamp = take.header.stamp;
    return take;
}

enum class PictureKind : uint8_t {
    kPicture,       // letterbox the frame with `box`
    kBlack,         // a frame the camera cannot show: an all-black sample with ordinary times
    kBrokenOutput,  // the connection's geometry cannot be produced: the sample fails
};

struct PictureDecision {
    PictureKind kind;
    Letterbox box;
};

// What a sample of outWidth x outHeight shows for a frame taken. Only the output
// can make a sample fail: a frame that breaks the section's validity rule (a negative size, fewer
// pixel bytes than its size needs, a length beyond the capacity) or that cannot be scaled into it
// (a source more than 10000 times the output) is shown black and the stream goes on, so the
// writer's next good frame shows.
PictureDecision DecidePicture(int32_t outWidth, int32_t outHeight, const FrameTake& take);

}  // namespace qz
