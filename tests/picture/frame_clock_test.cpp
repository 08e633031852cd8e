#include "picture/frame_clock.h"

#include <gtest/gtest.h>

#include <climits>

namespace qz_test {
namespace {

using namespace qz;

TEST(FrameClock, IntervalInWholeMillisecondsTruncatesTowardZero) {
    EXPECT_EQ(IntervalMs(666666), 66);
    EXPECT_EQ(IntervalMs(333333), 33);
    EXPECT_EQ(IntervalMs(9999), 0);
    EXPECT_EQ(IntervalMs(-666666), -66);
    EXPECT_EQ(IntervalMs(INT64_MIN), INT64_MIN / 10000);
}

TEST(FrameClock, RepeatCheck) {
    struct Row {
        const char* what;
        int64_t last, stamp, intervalMs;
        bool wait;
    };
    const Row rows[] = {
        {"first sample, equal stamp", -1, 0, 66, false},
        {"first sample, any stamp", -1, -50, 66, false},
        {"stamp equal (writer idle)", 1000, 1000, 66, true},
        {"stamp older", 1000, 990, 66, true},
        {"less than half newer", 1000, 1032, 66, true},
        {"exactly half newer", 1000, 1033, 66, false},
        {"much newer", 1000, 5000, 66, false},
        {"half of 1 ms is 0: equal does not wait", 1000, 1000, 1, false},
        {"half of 1 ms is 0: older waits", 1000, 999, 1, true},
        {"negative interval: equal does not wait", 1000, 1000, -66, false},
        {"negative interval: older by more than half", 1000, 960, -66, true},
        {"difference beyond 64 bits", 5, INT64_MIN, 66, true},
        {"largest stamps", 0, INT64_MAX, 66, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(NeedsRepeatWait(r.last, r.stamp, r.intervalMs), r.wait);
    }
}

// Half the interval as the client set it (a 10 s interval waits 5 s; a stop ends the wait), but
// never INFINITE, which would not end at all without a stop.
TEST(FrameClock, RepeatWaitIsHalfTheIntervalAndBounded) {
    struct Row {
        int64_t intervalMs;
        uint32_t waitMs;
    };
    const Row rows[] = {
        {66, 33},
        {67, 33},
        {1, 0},
        {0, 0},
        {-66, 0},
        {1999, 999},
        {2001, 1000},
        {10000, 5000},
        {2 * int64_t(kMaxWaitMs) + 1, kMaxWaitMs},
        {2 * int64_t(kMaxWaitMs) + 2, kMaxWaitMs},
        {INT64_MAX, kMaxWaitMs},
        {INT64_MIN, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.intervalMs);
        EXPECT_EQ(RepeatWaitMs(r.intervalMs), r.waitMs);
    }
}

// A writer that hangs while it holds the mutex must not slow the stream: two reads and the repeat
// wait of half an interval fit in one interval, and no read waits more than a tenth of a second.
TEST(FrameClock, MutexWaitsOfASampleFitInOneIntervalAndAreBounded) {
    struct Row {
        int64_t intervalMs;
        uint32_t waitMs;
    };
    const Row rows[] = {
        {66, 16},
        {33, 8},
        {4, 1},
        {3, 0},
        {0, 0},
        {-66, 0},
        {400, 100},
        {404, kMaxMutexWaitMs},
        {INT64_MAX, kMaxMutexWaitMs},
        {INT64_MIN, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.intervalMs);
        EXPECT_EQ(MutexWaitMs(r.intervalMs), r.waitMs);
        if (r.intervalMs > 0 && r.intervalMs < 100000) {
            EXPECT_LE(2 * int64_t(MutexWaitMs(r.intervalMs)) + RepeatWaitMs(r.intervalMs),
                      r.intervalMs);
        }
    }
}

TEST(FrameClock, TimesOfConsecutiveSamples) {
    struct Row {
        int64_t avgTimePerFrame;
        SampleTimes expected[3];
    };
    const Row rows[] = {
        // Starts advance by whole milliseconds, ends by the full interval: they overlap.
        {666666, {{0, 666666, 0, 1}, {660000, 1326666, 1, 2}, {1320000, 1986666, 2, 3}}},
        {9999, {{0, 9999, 0, 1}, {0, 9999, 1, 2}, {0, 9999, 2, 3}}},
        {-666666, {{0, -666666, 0, 1}, {-660000, -1326666, 1, 2}, {-1320000, -1986666, 2, 3}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.avgTimePerFrame);
        int64_t elapsed = 0;
        for (int64_t n = 0; n < 3; ++n) {
            const SampleTimes t = ComputeSampleTimes(elapsed, n, r.avgTimePerFrame);
            EXPECT_EQ(t.start, r.expected[n].start) << n;
            EXPECT_EQ(t.end, r.expected[n].end) << n;
            EXPECT_EQ(t.mediaStart, r.expected[n].mediaStart) << n;
            EXPECT_EQ(t.mediaEnd, r.expected[n].mediaEnd) << n;
            elapsed = AdvanceElapsedMs(elapsed, IntervalMs(r.avgTimePerFrame));
        }
    }
}

// Regression: times past 64 bits were undefined behaviour (caught by the sanitised build).
TEST(FrameClock, AbsurdIntervalsWrapInsteadOfOverflowing) {
    const int64_t step = IntervalMs(INT64_MAX);
    int64_t elapsed = AdvanceElapsedMs(AdvanceElapsedMs(0, step), step);
    const SampleTimes t = ComputeSampleTimes(elapsed, INT64_MAX, INT64_MAX);
    EXPECT_EQ(uint64_t(t.start), uint64_t(elapsed) * 10000u);
    EXPECT_EQ(uint64_t(t.end), uint64_t(t.start) + uint64_t(INT64_MAX));
    EXPECT_EQ(t.mediaEnd, INT64_MIN);
}

// The stream time through a session's transitions, read at the times given (source clock in
// ms): it advances only while running, follows the graph's stream time when there is a graph
// clock, and never goes back, also when the source clock is replaced while running.
TEST(StreamTimeline, TransitionsOfASession) {
    constexpr int64_t ms = 10000;
    StreamTimeline t;
    t.Restart();
    EXPECT_FALSE(t.Read(0).running) << "a session begins paused";
    EXPECT_EQ(t.Read(0).run, 0u);

    // Without a graph clock the stream time counts from the Run.
    t.Run(1000 * ms, false, 0);
    EXPECT_TRUE(t.Read(1000 * ms).running);
    EXPECT_EQ(t.Read(1000 * ms).run, 1u);
    EXPECT_EQ(t.Read(1500 * ms).streamTicks, 500 * ms);
    t.Run(1600 * ms, false, 0);
    EXPECT_EQ(t.Read(1600 * ms).run, 1u) << "Run while running is no new run";

    // Paused, it stands; the next run goes on from there, not from 0.
    t.Pause(2000 * ms);
    EXPECT_EQ(t.Read(9000 * ms).streamTicks, 1000 * ms);
    EXPECT_FALSE(t.Read(9000 * ms).running);
    t.Run(12000 * ms, false, 0);
    EXPECT_EQ(t.Read(12000 * ms).run, 2u);
    EXPECT_EQ(t.Read(12250 * ms).streamTicks, 1250 * ms);

    // A clock replaced while running: the new one continues where the old one stood.
    t.ChangeSource(12500 * ms, 777000 * ms);
    EXPECT_EQ(t.Read(777000 * ms).streamTicks, 1500 * ms);
    EXPECT_EQ(t.Read(777100 * ms).streamTicks, 1600 * ms);
    EXPECT_EQ(t.Read(776000 * ms).streamTicks, 1500 * ms) << "a source read early holds still";

    // With a graph clock: its stream time forwards, never backwards.
    t.Pause(777200 * ms);
    t.Run(800000 * ms, true, 5000 * ms);
    EXPECT_EQ(t.Read(800000 * ms).streamTicks, 5000 * ms);
    t.Pause(800100 * ms);
    t.Run(900000 * ms, true, 100 * ms);
    EXPECT_EQ(t.Read(900000 * ms).streamTicks, 5100 * ms) << "kept, not 100 ms";
    EXPECT_EQ(t.Read(900000 * ms).run, 4u);

    // A new session starts over, at the graph's stream time even when it is negative.
    t.Restart();
    t.Run(50 * ms, true, -20 * ms);
    EXPECT_EQ(t.Read(60 * ms).streamTicks, -10 * ms);
    EXPECT_EQ(t.Read(60 * ms).run, 1u);
}

}  // namespace
}  // namespace qz_test
