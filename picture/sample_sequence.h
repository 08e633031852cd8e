// How one sample takes its frame, as plain logic: the live pace, the read, the repeat check with
// its wait, the second read, and whether the sample shows the frame or black. The pin passes in a
// port to the platform (the stream's time, the waits, which end early on a stop request or a
// change of state, the read and the release), so a table test can record every wait and read.
// Platform-free.
//
// Pacing, as a live source: sample n is due when the stream time reaches its start time, and the
// stream time is the graph's (picture/frame_clock.h), so nothing is produced while paused and the
// samples follow the clock the renderers follow. A sample that comes late by up to an interval
// is taken at once; one that comes later (a downstream that held Receive, a machine that could
// not keep up) does not catch up: the due times it missed are dropped, its start jumps to the
// interval slot the stream time is in, and it carries the discontinuity flag. The frame is read
// at the due time, not one interval early, so the picture is as new as the writer's last frame.
#pragma once

#include <cstdint>

#include "channel/frame_layout.h"
#include "channel/frame_rules.h"
#include "picture/frame_clock.h"
#include "picture/letterbox.h"

namespace qz {

// 100-nanosecond units, the unit of sample times and of the pin's monotonic clock.
inline constexpr int64_t kTicksPerMs = 10000;

// A wait of `ticks` in whole milliseconds, rounded up (a wait never ends before the due time),
// clamped to 0..kMaxWaitMs.
uint32_t WaitMsForTicks(int64_t ticks);

// The frame clock and the pace of one production run. Streaming thread only. The first three
// fields keep the names under which the system's documents describe the frame clock
// (m_elapsedMs, m_frameNumber, m_lastFrameStamp).
struct SampleClock {
    int64_t elapsedMs = 0;        // the next sample's start (its due time), stream time in ms
    int64_t frameNumber = 0;      // the next sample's media time: samples delivered and dropped
    int64_t lastFrameStamp = -1;  // negative: no frame taken yet, the repeat check is off
    uint32_t run = 0;             // the run (StreamReading::run) the pace is anchored in
    bool discontinuity = true;    // the next sample opens the session or follows a gap
    int64_t dropped = 0;          // due times missed and skipped this session
    // The duty bound: the next sample does not begin before this stream time, so that the
    // camera's own work (read, picture, times) takes at most half of any stretch of time,
    // whatever interval a client set.
    int64_t restUntilTicks = INT64_MIN;
};

// The pace's decision for the next sample at stream reading `now` (running): anchors the clock
// in a new run, drops due times missed by more than an interval, and answers the ticks still to
// wait (0 or less: take the sample now). The first sample of a session is taken at once and
// starts in the interval slot of the stream time (before 0 when the graph's start time is still
// ahead). A later run that starts past the next due time moves the schedule to the slot the
// stream time is in without counting drops: nothing was due while not running. An interval
// below 1 ms (which the format rules refuse) is not paced.
int64_t PlanSample(SampleClock& clock, int64_t intervalMs, const StreamReading& now);

// After a sample went out: the clock advances one interval and one frame, the gap is closed,
// and the duty bound rests for as long as the sample's work took (from `take.workStartTicks` to
// `nowTicks`).
struct FrameTake;
void CompleteSample(SampleClock& clock, int64_t intervalMs, const FrameTake& take,
                    int64_t nowTicks);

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
    int64_t workStartTicks = 0;  // stream time of the read that was used
};

// The frame for the next sample, in this order:
//  1. the pace: wait while the stream is paused, then until the sample is due (PlanSample);
//  2. read the newest frame;
//  3. if it is less than half an interval newer than the last one taken (and one was taken),
//     release it, wait half the interval and read once more; the second frame is used whatever
//     its stamp;
//  4. the stamp of the frame taken becomes the last one.
// The port is the platform's side, with five operations: StreamReading Now(); bool
// Wait(uint32_t ms), false when a stop request ended it; bool WaitForChange(uint32_t ms), the
// same but also ended early (true) by a change of the stream's state; int32_t Read(FrameHeader&,
// const uint8_t*& pixels, uint32_t& pixelBytes), which hands out a view unless it fails (< 0);
// int32_t Release(const uint8_t* pixels), < 0 on failure. A reader that cannot refresh its copy
// hands out the last good one, so a read fails only for a broken call.
template <class Port>
FrameTake TakeFrame(SampleClock& clock, int64_t intervalMs, Port& port) {
    FrameTake take;
    for (;;) {
        const StreamReading now = port.Now();
        // Paused: nothing is delivered; a run, a stop or another change ends the wait.
        const int64_t ticks = now.running ? PlanSample(clock, intervalMs, now) : INT64_MAX;
        if (ticks <= 0) {
            take.workStartTicks = now.streamTicks;
            break;
        }
        if (!port.WaitForChange(WaitMsForTicks(ticks))) {
            take.outcome = TakeOutcome::kStopped;
            return take;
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
        take.workStartTicks = port.Now().streamTicks;  // the repeat wait is no work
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
