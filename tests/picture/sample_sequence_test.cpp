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
    int waits = 0;
    bool releaseFails = false;
    std::string log;
    static const uint8_t kPixels[3];

    void Note(const std::string& what) { log += log.empty() ? what : " " + what; }

    // The port's four operations.
    int64_t Now() const { return nowTicks; }
    bool Wait(uint32_t ms) {
        Note("wait" + std::to_string(ms));
        if (waits++ == stopAtWait) return false;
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
        SampleClock clock;   // before the sample; origin 0
        double nowMs;        // the monotonic clock when the sample begins
        int64_t intervalMs;  // 66 unless the row says otherwise
        std::vector<ScriptedRead> reads;
        int stopAtWait;
        bool releaseFails;
        const char* log;
        TakeOutcome outcome;
        int64_t lastStamp;  // after the sample
    };
    const SampleClock first{0, 0, -1, 0};
    // Sample 1 of a run, due at 66 ms, after a sample that took the frame stamped 1000.
    const SampleClock second{66, 1, 1000, 0};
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
         {66, 1, 0, 0},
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
        {"late: no pacing wait",
         second,
         400,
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
         {10000, 1, 1000, 0},
         0,
         10000,
         {{kFrame, 1000}, {kFrame, 1000}},
         -1,
         false,
         "wait10000 read release wait5000 read",
         TakeOutcome::kFrame,
         1000},
        {"a stop ends a 10 s pacing wait",
         {10000, 1, 1000, 0},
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
         {-66, 1, 1000, 0},
         0,
         -66,
         {{kFrame, 1000}},
         -1,
         false,
         "read",
         TakeOutcome::kFrame,
         1000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Platform p;
        p.nowTicks = int64_t(r.nowMs * kTicksPerMs);
        p.reads = r.reads;
        p.stopAtWait = r.stopAtWait;
        p.releaseFails = r.releaseFails;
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

// A run of samples, with the work of each (the copy, the delivery) taking time: every frame is
// read at its due time or, after a late sample, as soon as possible until the run is back on
// time, so the average rate stays the frame rate.
TEST(SampleSequence, PacesAgainstAbsoluteDueTimes) {
    Platform p;
    p.nowTicks = 123456789;  // the run's origin is wherever the clock stands
    SampleClock clock;
    const int64_t origin = p.nowTicks;
    int64_t stamp = 1000;
    std::vector<int64_t> readAtMs;
    for (int n = 0; n < 100; ++n) {
        p.reads = {{kFrame, stamp += 66}};
        p.nextRead = 0;
        ASSERT_EQ(p.Take(clock, 66).outcome, TakeOutcome::kFrame);
        readAtMs.push_back((p.nowTicks - origin) / kTicksPerMs);
        // 5 ms of work per sample; sample 10 is held up 300 ms downstream.
        p.nowTicks += (n == 10 ? 300 : 5) * kTicksPerMs;
        clock.elapsedMs = AdvanceElapsedMs(clock.elapsedMs, 66);
        ++clock.frameNumber;
    }
    for (int n = 0; n < 100; ++n) {
        SCOPED_TRACE(n);
        const int64_t due = int64_t(n) * 66;
        EXPECT_GE(readAtMs[n], due) << "never before its start time";
        // Sample 11 comes 300 ms late; the next ones follow 5 ms apart until they are on time.
        const int64_t catchingUp = n <= 10 ? 0 : 960 + int64_t(n - 11) * 5;
        EXPECT_EQ(readAtMs[n], std::max(due, catchingUp));
    }
    EXPECT_EQ(readAtMs.back(), 99 * 66) << "100 samples in 99 intervals, the late one included";
}

TEST(SampleSequence, DueTimesSaturate) {
    EXPECT_EQ(TicksUntilDue(0, 66, 0), 660000);
    EXPECT_EQ(TicksUntilDue(1000, 0, 5000), -4000);
    EXPECT_EQ(TicksUntilDue(0, INT64_MAX, 0), INT64_MAX);
    EXPECT_EQ(TicksUntilDue(INT64_MAX - 5, 1, 0), INT64_MAX);
    EXPECT_LT(TicksUntilDue(0, INT64_MIN, 0), 0);
    EXPECT_LT(TicksUntilDue(INT64_MIN + 5, -1, 0), 0);
    EXPECT_LT(TicksUntilDue(0, 0, INT64_MAX), 0);
    EXPECT_GT(TicksUntilDue(0, 1, INT64_MIN), 0);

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
