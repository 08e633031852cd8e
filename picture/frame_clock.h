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

}  // namespace qz
