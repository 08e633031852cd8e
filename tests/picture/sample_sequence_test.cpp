// The frame-taking sequence of a sample, with a scripted clock, waits and reads: which waits it
// takes and for how long, which reads and releases, and what it hands on.
#include "picture/sample_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qz_test {
namespace {

using namespace qz;

struct ScriptedRead {
    bool ok;  // false: the read fails
    int64_t stamp;
};

constexpr int32_t kReadFailed = -2147467259;  // E_FAIL's value: any negative answer fails

// A monotonic clock that only moves when the sequence waits (or the test moves it), and a log of
// every call in order: "wait56", "read", "release".
struct Platform {
    int64_t nowTicks = 0;
    std::vector<ScriptedRead> reads;
    size_t nextRead = 0;
    int stopAtWait = -1;  // the index of the wait that a stop request ends
    int runAtWait = -1;   // the index of the wait that a Run ends (a new run begins)
    int waits = 0;
    bool running = true;
    uint32_t run = 1;
    bool releaseFails = false;
    std::string log;
    static const uint8_t kPixels[3];

    void Note(const std::string& what) { log += log.empty() ? what : " " + what; }

    // The port's five operations.
    StreamReading Now() const { return StreamReading{running, nowTicks, run}; }
    bool WaitForChange(uint32_t ms) { return Wait(ms); }
    bool Wait(uint32_t ms) {
        Note(ms == kMaxWaitMs ? "paused" : "wait" + std::to_string(ms));
        const int index = waits++;
        if (index == stopAtWait) return false;
        if (index == runAtWait) {  // ends the wait early, the stream time where it was
            running = true;
            ++run;
            return true;
        }
        nowTicks += int64_t(ms) * kTicksPerMs;
        return true;
    }
    int32_t Read(FrameHeader& header, const uint8_t*& pixels, uint32_t& bytes) {
        Note("read");
        const ScriptedRead r = reads.at(nextRead < reads.size() ? nextRead++ : reads.size() - 1);
        if (!r.ok) {
            header = FrameHeader{};
            pixels = nullptr;
            bytes = 0;
            return kReadFailed;
        }
        header = FrameHeader{1, 1, r.stamp};
        pixels = kPixels;
        bytes = 3;
        return 0;
    }
    int32_t Release(const uint8_t*) {
        Note("release");
        return releaseFails ? kReadFailed : 0;
    }

    FrameTake Take(SampleClock& clock, int64_t intervalMs) {
        return TakeFrame(clock, intervalMs, *this);
    }
};
const uint8_t Platform::kPixels[3] = {1, 2, 3};

constexpr bool kFrame = true;
constexpr bool kFailed = false;

TEST(SampleSequence, WaitsAndReadsOfOneSample) {
    struct Row {
        const char* what;
        SampleClock clock;   // before the sample; run 1 is the current one
        double nowMs;        // the monotonic clock when the sample begins
        int64_t intervalMs;  // 66 unless the row says otherwise
        std::vector<ScriptedRead> reads;
        int stopAtWait;
        bool releaseFails;
        const char* log;
        TakeOutcome outcome;
        int64_t lastStamp;    // after the sample
        bool paused = false;  // the stream is paused until a Run ends the first wait
    };
    const SampleClock first{0, 0, -1, 0};  // a new session, before its first run
    // Sample 1 of a run, due at 66 ms, after a sample that took the frame stamped 1000.
    const SampleClock second{66, 1, 1000, 1};
    const Row rows[] = {
        {"the first sample neither paces nor repeats",
         first,
         5,
         66,
         {{kFrame, 1000}},
         -1,
         false,
         "read",
         TakeOutcome::kFrame,
         1000},
        // The section as created carries stamp 0: a frame was taken, so the repeat check is on.
        {"the initial frame's stamp 0 is a frame taken",
         {66, 1, 0, 1},
         66,
         66,
         {{kFrame, 0}, {kFrame, 0}},
         -1,
         false,
         "read release wait33 read",
         TakeOutcome::kFrame,
         0},
        {"a newer frame is used at once",
         second,
         66,
         66,
         {{kFrame, 1066}},
         -1,
         false,
         "read",
         TakeOutcome::kFrame,
         1066},
        {"half an interval newer is new enough",
         second,
         66,
         66,
         {{kFrame, 1033}},
         -1,
         false,
         "read",
         TakeOutcome::kFrame,
         1033},
        {"the same frame waits half an interval and reads again",
         second,
         66,
         66,
         {{kFrame, 1000}, {kFrame, 1040}},
         -1,
         false,
         "read release wait33 read",
         TakeOutcome::kFrame,
         1040},
        {"the second read is used whatever its stamp",
         second,
         66,
         66,
         {{kFrame, 1032}, {kFrame, 900}},
         -1,
         false,
         "read release wait33 read",
         TakeOutcome::kFrame,
         900},
        {"early: waits until the due time, then reads",
         second,
         10,
         66,
         {{kFrame, 1066}},
         -1,
         false,
         "wait56 read",
         TakeOutcome::kFrame,
         1066},
        {"a fraction of a millisecond early still waits",
         second,
         65.5,
         66,
         {{kFrame, 1066}},
         -1,
         false,
         "wait1 read",
         TakeOutcome::kFrame,
         1066},
        {"late by less than an interval: no pacing wait",
         second,
         100,
         66,
         {{kFrame, 1066}},
         -1,
         false,
         "read",
         TakeOutcome::kFrame,
         1066},
        {"pacing and repeat wait in one sample",
         second,
         30,
         66,
         {{kFrame, 1000}, {kFrame, 1100}},
         -1,
         false,
         "wait36 read release wait33 read",
         TakeOutcome::kFrame,
         1100},
        {"a stop ends the pacing wait before any read",
         second,
         10,
         66,
         {{kFrame, 1066}},
         0,
         false,
         "wait56",
         TakeOutcome::kStopped,
         1000},
        {"a stop ends the repeat wait",
         second,
         66,
         66,
         {{kFrame, 1000}},
         0,
         false,
         "read release wait33",
         TakeOutcome::kStopped,
         1000},
        {"a 10 s interval paces 10 s and repeats after 5 s",
         {10000, 1, 1000, 1},
         0,
         10000,
         {{kFrame, 1000}, {kFrame, 1000}},
         -1,
         false,
         "wait10000 read release wait5000 read",
         TakeOutcome::kFrame,
         1000},
        {"a stop ends a 10 s pacing wait",
         {10000, 1, 1000, 1},
         0,
         10000,
         {{kFrame, 1000}},
         0,
         false,
         "wait10000",
         TakeOutcome::kStopped,
         1000},
        {"a failed read",
         second,
         66,
         66,
         {{kFailed, 0}},
         -1,
         false,
         "read",
         TakeOutcome::kFailed,
         1000},
        {"a failed release before the repeat wait",
         second,
         66,
         66,
         {{kFrame, 1000}},
         -1,
         true,
         "read release",
         TakeOutcome::kFailed,
         1000},
        {"a negative interval never paces",
         {-66, 1, 1000, 1},
         0,
         -66,
         {{kFrame, 1000}},
         -1,
         false,
         "read",
         TakeOutcome::kFrame,
         1000},
        {"paused: nothing until the run, then the first sample at once",
         first,
         0,
         66,
         {{kFrame, 1000}},
         -1,
         false,
         "paused read",
         TakeOutcome::kFrame,
         1000,
         true},
        {"paused: a stop ends the wait",
         first,
         0,
         66,
         {{kFrame, 1000}},
         0,
         false,
         "paused",
         TakeOutcome::kStopped,
         -1,
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Platform p;
        p.nowTicks = int64_t(r.nowMs * kTicksPerMs);
        p.reads = r.reads;
        p.stopAtWait = r.stopAtWait;
        p.releaseFails = r.releaseFails;
        if (r.paused) {
            p.running = false;
            p.run = 0;
            p.runAtWait = 0;
        }
        SampleClock clock = r.clock;
        const FrameTake take = p.Take(clock, r.intervalMs);
        EXPECT_EQ(p.log, r.log);
        EXPECT_EQ(take.outcome, r.outcome);
        EXPECT_EQ(clock.lastFrameStamp, r.lastStamp);
        if (take.outcome == TakeOutcome::kFailed) {
            EXPECT_EQ(take.result, kReadFailed) << "the reader's own code travels on";
        }
        if (take.outcome == TakeOutcome::kFrame) {
            EXPECT_EQ(take.pixels, Platform::kPixels);
            const int64_t stamp = take.header.stamp;  // packed: no reference to the member
            EXPECT_EQ(stamp, r.lastStamp);
        }
        EXPECT_EQ(clock.elapsedMs, r.clock.elapsedMs) << "the clock advances with the sample";
        EXPECT_EQ(clock.frameNumber, r.clock.frameNumber);
    }
}

// A run of samples with 5 ms of work each, one of them held 300 ms downstream: every frame is
// read at its due time; after the late one the missed due times are dropped instead of caught
// up, so the rate never rises above the frame rate and every sample starts within one interval
// of the stream time at which its frame is read.
TEST(SampleSequence, DropsMissedDueTimesInsteadOfCatchingUp) {
    Platform p;
    p.nowTicks = 0;
    SampleClock clock{0, 0, -1, 1};
    int64_t stamp = 1000;
    std::vector<int64_t> readAtMs, startMs, mediaStart;
    std::vector<bool> gap;
    for (int n = 0; n < 100; ++n) {
        p.reads = {{kFrame, stamp += 66}};
        p.nextRead = 0;
        const FrameTake take = p.Take(clock, 66);
        ASSERT_EQ(take.outcome, TakeOutcome::kFrame);
        readAtMs.push_back(p.nowTicks / kTicksPerMs);
        startMs.push_back(ComputeSampleTimes(clock.elapsedMs, clock.frameNumber, 666666).start /
                          kTicksPerMs);
        mediaStart.push_back(clock.frameNumber);
        gap.push_back(clock.discontinuity);
        p.nowTicks += 5 * kTicksPerMs;  // the sample's own work
        CompleteSample(clock, 66, take, p.nowTicks);
        if (n == 10) p.nowTicks += 300 * kTicksPerMs;  // held downstream
    }
    EXPECT_TRUE(gap[0]) << "the first sample of a session opens it";
    for (int n = 1; n < 100; ++n) {
        SCOPED_TRACE(n);
        EXPECT_GE(readAtMs[n], startMs[n]) << "never before its start time";
        EXPECT_LT(readAtMs[n] - startMs[n], 66) << "never more than an interval behind";
        EXPECT_GE(readAtMs[n] - readAtMs[n - 1], 5 + 5) << "no back-to-back catch-up";
        EXPECT_EQ(gap[n], n == 11) << "the gap is flagged on the sample after it";
    }
    // Sample 10 was read at 660 ms and held until 965 ms: due times 726, 792 and 858 are dropped,
    // sample 11 starts in the slot of 924 ms, and the rest keep the grid.
    EXPECT_EQ(readAtMs[11], 965);
    EXPECT_EQ(startMs[11], 924);
    EXPECT_EQ(mediaStart[11], 14) << "media times count the dropped frames";
    EXPECT_EQ(readAtMs[12], 990);
    EXPECT_EQ(readAtMs.back(), 102 * 66);
    EXPECT_EQ(clock.dropped, 3);
}

// The pace's decision alone: new runs, drops, the duty bound.
TEST(SampleSequence, PlanOfTheNextSample) {
    struct Row {
        const char* what;
        SampleClock clock;
        int64_t intervalMs;
        StreamReading now;
        int64_t waitTicks;  // the answer
        int64_t elapsedMs, frameNumber, dropped;
        bool discontinuity;
    };
    const SampleClock sample5{330, 5, 1000, 1, false, 0};
    SampleClock resting = sample5;
    resting.restUntilTicks = 3400000;  // the last sample's work ends its rest at 340 ms
    const int64_t ms = kTicksPerMs;
    const Row rows[] = {
        {"on time", sample5, 66, {true, 330 * ms, 1}, 0, 330, 5, 0, false},
        {"early", sample5, 66, {true, 300 * ms, 1}, 30 * ms, 330, 5, 0, false},
        {"late by one interval: taken late",
         sample5,
         66,
         {true, 396 * ms, 1},
         -66 * ms,
         330,
         5,
         0,
         false},
        {"late by more: two dropped, the slot of now",
         sample5,
         66,
         {true, 500 * ms, 1},
         -38 * ms,
         462,
         7,
         2,
         true},
        {"a 5 s stall at 30 fps",
         {3300, 100, 1, 1, false, 0},
         33,
         {true, 8300 * ms, 1},
         -17 * ms,
         8283,
         251,
         151,
         true},
        {"a new run past the due time: anchored, nothing dropped",
         sample5,
         66,
         {true, 10000 * ms, 2},
         -34 * ms,
         9966,
         5,
         0,
         true},
        {"a new run before the due time waits",
         sample5,
         66,
         {true, 320 * ms, 2},
         10 * ms,
         330,
         5,
         0,
         false},
        {"a session's first sample is taken at once, in the slot before 0",
         SampleClock{},
         66,
         {true, -15 * ms, 1},
         0,
         -66,
         0,
         0,
         true},
        {"a session's first sample late in the run starts in its slot",
         SampleClock{},
         66,
         {true, 5000 * ms, 1},
         0,
         4950,
         0,
         0,
         true},
        {"the duty bound holds a due sample",
         resting,
         66,
         {true, 330 * ms, 1},
         10 * ms,
         330,
         5,
         0,
         false},
        {"a new run forgets the duty bound", resting, 66, {true, 330 * ms, 2}, 0, 330, 5, 0, false},
        {"no pace below 1 ms", sample5, 0, {true, 100000 * ms, 1}, 0, 330, 5, 0, false},
        {"absurd interval: no overflow",
         sample5,
         INT64_MAX / 2,
         {true, 0, 1},
         330 * ms,
         330,
         5,
         0,
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SampleClock clock = r.clock;
        EXPECT_EQ(PlanSample(clock, r.intervalMs, r.now), r.waitTicks);
        EXPECT_EQ(clock.elapsedMs, r.elapsedMs);
        EXPECT_EQ(clock.frameNumber, r.frameNumber);
        EXPECT_EQ(clock.dropped, r.dropped);
        EXPECT_EQ(clock.discontinuity, r.discontinuity);
        EXPECT_EQ(clock.run, r.now.run);
    }
}

// The duty bound: whatever the interval, the camera's own work takes at most about half of the
// time. 1 ms intervals with 4 ms of work per sample give a sample every 8 ms, the rest dropped.
TEST(SampleSequence, OwnWorkTakesAtMostHalfOfTheTime) {
    Platform p;
    SampleClock clock{0, 0, -1, 1};
    int64_t stamp = 0;
    int64_t busy = 0;
    for (int n = 0; n < 1000; ++n) {
        p.reads = {{kFrame, stamp += 10}};
        p.nextRead = 0;
        const FrameTake take = p.Take(clock, 1);
        ASSERT_EQ(take.outcome, TakeOutcome::kFrame);
        p.nowTicks += 4 * kTicksPerMs;
        busy += 4 * kTicksPerMs;
        CompleteSample(clock, 1, take, p.nowTicks);
    }
    const double share = double(busy) / double(p.nowTicks);
    EXPECT_GT(share, 0.45);
    EXPECT_LE(share, 0.51);
    EXPECT_GT(clock.dropped, 2900);
}

TEST(SampleSequence, WaitsInWholeMillisecondsRoundedUp) {
    EXPECT_EQ(WaitMsForTicks(0), 0u);
    EXPECT_EQ(WaitMsForTicks(-1), 0u);
    EXPECT_EQ(WaitMsForTicks(1), 1u);
    EXPECT_EQ(WaitMsForTicks(10000), 1u);
    EXPECT_EQ(WaitMsForTicks(10001), 2u);
    EXPECT_EQ(WaitMsForTicks(INT64_MAX), kMaxWaitMs);
}

TEST(SampleSequence, OnlyTheOutputMakesASampleFail) {
    struct Row {
        const char* what;
        int32_t outW, outH;
        TakeOutcome outcome;
        int32_t w, h;
        uint32_t pixelBytes;
        PictureKind kind;
    };
    // The largest payload a section holds, 4 bytes beyond the capacity.
    constexpr uint32_t kBeyondCapacity = kPayloadAreaBytes - kFrameHeaderBytes;
    const Row rows[] = {
        {"a frame that fits", 640, 480, TakeOutcome::kFrame, 320, 240, 320 * 240 * 3,
         PictureKind::kPicture},
        {"more pixel bytes than the size needs", 640, 480, TakeOutcome::kFrame, 320, 240,
         320 * 240 * 3 + 1, PictureKind::kPicture},
        {"a zero width (black by the mapping)", 640, 480, TakeOutcome::kFrame, 0, 240, 0,
         PictureKind::kPicture},
        {"the smallest scale", 1, 1, TakeOutcome::kFrame, 10000, 1, 30000, PictureKind::kPicture},
        {"more than 10000 times the output", 1, 1, TakeOutcome::kFrame, 10001, 1, 30003,
         PictureKind::kBlack},
        {"a torn header", 1980, 1080, TakeOutcome::kFrame, 0x7FFFFFFF, 0x7FFFFFFF, 19,
         PictureKind::kBlack},
        {"one pixel byte short", 640, 480, TakeOutcome::kFrame, 320, 240, 320 * 240 * 3 - 1,
         PictureKind::kBlack},
        {"a length beyond the capacity", 1980, 1080, TakeOutcome::kFrame, 1999998, 2,
         kBeyondCapacity, PictureKind::kBlack},
        {"pixel bytes that would wrap the length", 640, 480, TakeOutcome::kFrame, 320, 240,
         0xFFFFFFF8u, PictureKind::kBlack},
        {"a negative width", 640, 480, TakeOutcome::kFrame, -640, 480, 0, PictureKind::kBlack},
        {"a negative height", 640, 480, TakeOutcome::kFrame, 640, -480, 0, PictureKind::kBlack},
        {"no frame taken", 640, 480, TakeOutcome::kFailed, 0, 0, 0, PictureKind::kBlack},
        {"a zero output height", 640, 0, TakeOutcome::kFrame, 320, 240, 320 * 240 * 3,
         PictureKind::kBrokenOutput},
        {"a top-down output", 640, -480, TakeOutcome::kFrame, 320, 240, 320 * 240 * 3,
         PictureKind::kBrokenOutput},
        {"a zero output width", 0, 480, TakeOutcome::kFrame, 0, 0, 0, PictureKind::kBrokenOutput},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FrameTake take;
        take.outcome = r.outcome;
        take.header = FrameHeader{r.w, r.h, 1000};
        take.pixelBytes = r.pixelBytes;
        const PictureDecision d = DecidePicture(r.outW, r.outH, take);
        EXPECT_EQ(d.kind, r.kind);
    }
    FrameTake take;
    take.outcome = TakeOutcome::kFrame;
    take.header = FrameHeader{640, 480, 1000};
    take.pixelBytes = 640 * 480 * 3;
    const PictureDecision d = DecidePicture(1980, 1080, take);
    EXPECT_EQ(d.box.scale, 2.25);
    EXPECT_EQ(d.box.xOffset, 270.0);
    EXPECT_EQ(d.box.yOffset, 0.0);
}

}  // namespace
}  // namespace qz_test
