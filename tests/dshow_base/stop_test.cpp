// Stops that come at every moment of a sample must all finish: while the streaming thread is
// about to take the state lock, holds it and sleeps, waits for a free buffer, or is held up in
// the downstream's Receive. Hundreds of stops per case, under a watchdog that aborts the
// process if one hangs.
#include <gtest/gtest.h>

#include "tests/dshow_base/fakes.h"
#include "tests/dshow_base/graph_rig.h"
#include "tests/dshow_base/test_source.h"
#include "tests/dshow_base/wait.h"

namespace qz_test {
namespace {

constexpr DWORD kWatchdogMs = 60000;

struct StopCase {
    const char* what;
    DWORD sleepUnderLockMs;  // FillBuffer holds the state lock this long
    DWORD downstreamMs;      // each Receive takes this long
    ULONG buffers;           // 1: the thread waits for the downstream to free the buffer
    int rounds;
    bool stopWhileInside;  // each stop waits until FillBuffer holds the lock
};

const StopCase kStopCases[] = {
    {"lock_at_entry", 0, 0, 1, 300, false},     {"sleeps_under_lock", 3, 0, 1, 300, false},
    {"downstream_blocks", 0, 4, 1, 300, false}, {"waits_for_a_buffer", 1, 2, 1, 300, false},
    {"two_buffers", 2, 2, 2, 300, false},       {"long_sleep_under_lock", 1000, 0, 1, 3, true},
};

std::string CaseName(const ::testing::TestParamInfo<StopCase>& info) {
    return info.param.what;
}

class StopDirect : public ComTest, public ::testing::WithParamInterface<StopCase> {};

// The filter's own Stop against the hand-written downstream, which nothing stops first.
TEST_P(StopDirect, EveryStopFinishes) {
    const StopCase& c = GetParam();
    TestSource* filter = TestSource::Create();
    TestStream* stream = filter->Stream();
    FakeSink sink;
    stream->sleepUnderLockMs = c.sleepUnderLockMs;
    stream->buffers = c.buffers;
    sink.blockMs = c.downstreamMs;
    ASSERT_EQ(static_cast<IPin*>(stream)->Connect(&sink, nullptr), S_OK);
    IBaseFilter* f = filter;

    Watchdog watchdog(c.what, kWatchdogMs);
    for (int i = 0; i < c.rounds; i++) {
        sink.ExpectNewRun();
        const LONGLONG fills = stream->fillCalls.load();
        ASSERT_EQ(i % 3 == 0 ? f->Pause() : f->Run(0), S_OK);
        if (c.stopWhileInside) {
            // On a loaded machine the thread may not reach its first sample within a few ms.
            ASSERT_TRUE(WaitFor([&] { return stream->fillCalls.load() > fills; }));
        } else if (i % 4 != 0) {
            Sleep(static_cast<DWORD>(i % 7));  // vary where in the sample the stop lands
        }
        ASSERT_EQ(f->Stop(), S_OK);
        ASSERT_FALSE(stream->ThreadExists());
        watchdog.Kick();
    }
    EXPECT_EQ(stream->startPlays, c.rounds);
    EXPECT_EQ(sink.endOfStreams, 0) << "no stop may look like an end of stream";
    EXPECT_EQ(sink.badSamples, 0) << "samples delivered whole and in order";
    EXPECT_GT(sink.received, 0);

    static_cast<IPin*>(stream)->Disconnect();
    sink.Disconnect();
    EXPECT_EQ(f->Release(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDirect, ::testing::ValuesIn(kStopCases), CaseName);

class StopInGraph : public ComTest, public ::testing::WithParamInterface<StopCase> {};

// The same through Wine's graph, whose renderer holds samples until their time comes and
// blocks while paused.
TEST_P(StopInGraph, EveryStopFinishes) {
    const StopCase& c = GetParam();
    GraphRig rig;
    ASSERT_TRUE(rig.Build());
    rig.stream->sleepUnderLockMs = c.sleepUnderLockMs;
    if (c.buffers > 1) rig.stream->buffers = c.buffers;  // at least the rig's two
    rig.callback.sleepMs = c.downstreamMs;
    ASSERT_EQ(rig.Render(), S_OK);

    const int rounds = c.rounds > 100 ? 100 : c.rounds;
    Watchdog watchdog(c.what, kWatchdogMs);
    for (int i = 0; i < rounds; i++) {
        rig.callback.ExpectNewRun();
        const LONGLONG fills = rig.stream->fillCalls.load();
        ASSERT_EQ(i % 3 == 0 ? rig.Pause() : rig.Run(), S_OK);
        if (c.stopWhileInside) {
            ASSERT_TRUE(WaitFor([&] { return rig.stream->fillCalls.load() > fills; }));
        } else if (i % 4 != 0) {
            Sleep(static_cast<DWORD>(i % 7));
        }
        ASSERT_EQ(rig.Stop(), S_OK);
        ASSERT_FALSE(rig.stream->ThreadExists());
        watchdog.Kick();
    }
    EXPECT_EQ(rig.stream->startPlays, rounds);
    EXPECT_EQ(rig.stream->endOfStreams, 0);
    EXPECT_EQ(rig.callback.badSamples, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopInGraph, ::testing::ValuesIn(kStopCases), CaseName);

}  // namespace
}  // namespace qz_test
