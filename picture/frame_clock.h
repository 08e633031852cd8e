// Arithmetic of the pin's frame clock: the interval in whole milliseconds, the repeat check and
// its wait, and the times of a sample. Platform-free; the pin passes its clock values in.
#pragma once

#include <cstdint>

namespace qz {

// The longest single wait handed to the platform, just below INFINITE, which would never end.
// Every wait of the pin also ends at once on a stop request, so a client's interval (any 64-bit
// value) can make a wait long but never hold up a stop.
inline constexpr uint32_t kMaxWaitMs = 0xFFFFFFFEu;

// AvgTimePerFrame (100 ns units) in whole milliseconds, truncated toward zero.
int64_t IntervalMs(int64_t avgTimePerFrame);

// True when a frame must be waited for once more: a frame was taken before (lastStamp >= 0) and
// this one is less than half an interval newer (an equal or older stamp included).
bool NeedsRepeatWait(int64_t lastStamp, int64_t stamp, int64_t intervalMs);

// Half the interval, truncated, clamped to 0..kMaxWaitMs.
uint32_t RepeatWaitMs(int64_t intervalMs);

// The longest wait of one read for the writer's mutex: a quarter of the frame interval, never
// above kMaxMutexWaitMs, and no wait at all below 4 ms. A sample reads at most twice with the
// half-interval repeat wait between, so even a writer that hangs holding the mutex leaves every
// sample within one interval and the stream at its rate (showing the last good frame).
inline constexpr uint32_t kMaxMutexWaitMs = 100;
uint32_t MutexWaitMs(int64_t intervalMs);

struct SampleTimes {
    int64_t start;  // 100 ns units
    int64_t end;
    int64_t mediaStart;
    int64_t mediaEnd;
};

// start = elapsedMs x 10000, end = start + avgTimePerFrame, media times n and n + 1. Values
// that absurd intervals push past 64 bits wrap rather than being undefined.
SampleTimes ComputeSampleTimes(int64_t elapsedMs, int64_t frameNumber, int64_t avgTimePerFrame);

// elapsedMs + intervalMs, wrapping like ComputeSampleTimes.
int64_t AdvanceElapsedMs(int64_t elapsedMs, int64_t intervalMs);

// Where a stream stands, as the pace sees it: running or not, its stream time (100 ns units) and
// the number of the run it is in (each transition to running makes a new one).
struct StreamReading {
    bool running = false;
    int64_t streamTicks = 0;
    uint32_t run = 0;
};

// The stream time of one production session (from a start out of Stopped until the Stop), as a
// graph keeps it: it advances only while running and stands still while paused. It is read
// from a source clock, the graph's reference clock or, in a graph without one, a monotonic clock
// of the front end's. With a graph clock a run starts at the graph's stream time (the clock's
// time minus the run's start time); without one, where the last run left it. Either way the
// stream time never goes backwards within a session: not across Pause and Run, not when the
// source clock is changed while running (the new clock continues from where the old one
// stood). Plain values in, so that a test can drive every transition; the front end keeps it
// under a lock of its own, since application threads change it while the streaming thread reads.
class StreamTimeline {
  public:
    // A new session: paused, at no position yet.
    void Restart();
    // To running. `graphStreamTicks` is the graph's stream time now when there is a graph clock
    // (hasGraphTime), and is ignored otherwise.
    void Run(int64_t sourceNow, bool hasGraphTime, int64_t graphStreamTicks);
    // To paused: the stream time stands where it is.
    void Pause(int64_t sourceNow);
    // The source clock is replaced; both clocks are read at the same moment.
    void ChangeSource(int64_t oldSourceNow, int64_t newSourceNow);
    StreamReading Read(int64_t sourceNow) const;

  private:
    bool m_running = false;
    bool m_positioned = false;  // a run has set the position once this session
    int64_t m_position = 0;     // the stream time at the anchor (or where a pause left it)
    int64_t m_anchor = 0;       // the source clock's time at the anchor, while running
    uint32_t m_run = 0;
};

}  // namespace qz
