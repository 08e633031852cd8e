// The test source in Wine's real filter graph: capture graph builder, Sample Grabber and Null
// Renderer connect to it, stream from it, and see its end of stream and its errors.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/dshow_base/fakes.h"
#include "tests/dshow_base/graph_rig.h"
#include "tests/dshow_base/wait.h"

namespace qz_test {
namespace {

using RealGraph = ComTest;

bool Contains(const std::vector<long>& v, long code) {
    return std::find(v.begin(), v.end(), code) != v.end();
}

TEST_F(RealGraph, ConnectRunPauseStopReconnect) {
    GraphRig rig;
    ASSERT_TRUE(rig.Build());
    ASSERT_EQ(rig.Render(), S_OK);
    ASSERT_TRUE(rig.stream->IsConnected());
    CMediaType offered;
    rig.stream->GetMediaType(&offered);
    EXPECT_TRUE(rig.stream->ConnectionType() == offered);

    ASSERT_EQ(rig.Run(), S_OK);
    EXPECT_TRUE(WaitFor([&] { return rig.callback.received >= 10; }));
    ASSERT_EQ(rig.Pause(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    const LONG afterPause = rig.callback.received;
    EXPECT_TRUE(WaitFor([&] { return rig.callback.received >= afterPause + 5; }));
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_FALSE(rig.stream->ThreadExists());
    EXPECT_EQ(rig.stream->startPlays, 1) << "pause and run do not restart production";

    // A new connection, and a new start: times restart at frame 0.
    ASSERT_EQ(rig.Unrender(), S_OK);
    EXPECT_FALSE(rig.stream->IsConnected());
    ASSERT_EQ(rig.Render(), S_OK);
    EXPECT_TRUE(rig.stream->ConnectionType() == offered);
    rig.callback.ExpectNewRun();
    const LONG before = rig.callback.received;
    ASSERT_EQ(rig.Run(), S_OK);
    EXPECT_TRUE(WaitFor([&] { return rig.callback.received >= before + 5; }));
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(rig.stream->startPlays, 2);
    EXPECT_EQ(rig.callback.badSamples, 0);
    EXPECT_EQ(rig.stream->endOfStreams, 0);
}

TEST_F(RealGraph, FillBufferFailureEndsTheStreamAndPostsTheCode) {
    constexpr HRESULT kCode = static_cast<HRESULT>(0x80040A55);
    GraphRig rig;
    ASSERT_TRUE(rig.Build());
    ASSERT_EQ(rig.Render(), S_OK);
    rig.stream->failAt = 4;
    rig.stream->failCode = kCode;
    ASSERT_EQ(rig.Run(), S_OK);
    LONG_PTR param = 0;
    const std::vector<long> seen = rig.EventsUntil(EC_ERRORABORT, 10000, &param);
    ASSERT_TRUE(Contains(seen, EC_ERRORABORT));
    EXPECT_EQ(static_cast<HRESULT>(param), kCode);
    EXPECT_EQ(rig.stream->endOfStreams, 1);
    EXPECT_EQ(rig.callback.received, 4) << "the failed sample is not delivered";
    Sleep(50);
    EXPECT_EQ(rig.stream->fillCalls, 5) << "no FillBuffer after the failure";
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(rig.callback.badSamples, 0);
}

TEST_F(RealGraph, EndOfStreamReachesTheApplication) {
    GraphRig rig;
    ASSERT_TRUE(rig.Build());
    ASSERT_EQ(rig.Render(), S_OK);
    rig.stream->endAt = 3;
    ASSERT_EQ(rig.Run(), S_OK);
    const std::vector<long> seen = rig.EventsUntil(EC_COMPLETE, 10000, nullptr);
    EXPECT_TRUE(Contains(seen, EC_COMPLETE));
    EXPECT_FALSE(Contains(seen, EC_ERRORABORT));
    EXPECT_EQ(rig.callback.received, 3);
    ASSERT_EQ(rig.Stop(), S_OK);
}

// Regression: a sample callback that asked the source anything while the graph stopped it hung
// the graph's Stop; so did one that stopped the graph itself.
TEST_F(RealGraph, SampleCallbackMayAskTheSourceAndStopTheGraph) {
    GraphRig rig;
    ASSERT_TRUE(rig.Build());
    ASSERT_EQ(rig.Render(), S_OK);
    IPin* pin = rig.stream;
    IBaseFilter* source = rig.source;
    AM_MEDIA_TYPE connection;
    ASSERT_EQ(pin->ConnectionMediaType(&connection), S_OK);
    std::atomic<int> unanswered{0};
    rig.callback.onSample = [&] {
        FILTER_STATE state;
        if (source->GetState(0, &state) != S_OK) unanswered++;
        if (pin->QueryAccept(&connection) != S_OK) unanswered++;
        AM_MEDIA_TYPE mt;
        if (pin->ConnectionMediaType(&mt) == S_OK) {
            FreeMediaType(mt);
        } else {
            unanswered++;
        }
    };
    Watchdog watchdog("a sample callback in Wine's graph", 60000);
    for (int i = 0; i < 30; i++) {
        const LONG before = rig.callback.received;
        ASSERT_EQ(rig.Run(), S_OK);
        ASSERT_TRUE(WaitFor([&] { return rig.callback.received > before; }));
        ASSERT_EQ(rig.Stop(), S_OK);
        watchdog.Kick();
    }
    EXPECT_EQ(unanswered, 0);

    // Each Run after the first reaps the thread that the previous run's callback stopped. The
    // callback's Stop may come before the graph has ever reported Running (Wine answers the Run
    // with S_FALSE and finishes it later), so the Run is only required to be accepted: waiting
    // to see Running would race with the very stop under test.
    std::atomic<bool> stopOnce{false};
    std::atomic<HRESULT> stopped{E_PENDING};
    rig.callback.onSample = [&] {
        if (stopOnce.exchange(false)) stopped = rig.control->Stop();
    };
    for (int i = 0; i < 10; i++) {
        stopped = E_PENDING;
        stopOnce = true;
        const HRESULT hrRun = rig.control->Run();
        ASSERT_TRUE(hrRun == S_OK || hrRun == S_FALSE) << "run " << i << ": " << std::hex << hrRun;
        ASSERT_TRUE(WaitFor([&] { return stopped != E_PENDING; })) << "run " << i;
        EXPECT_EQ(stopped, S_OK) << "run " << i;
        OAFilterState state = State_Running;
        EXPECT_EQ(rig.control->GetState(5000, &state), S_OK) << "run " << i;
        EXPECT_EQ(state, State_Stopped) << "run " << i;
        watchdog.Kick();
    }
    rig.callback.onSample = nullptr;
    const LONG before = rig.callback.received;
    ASSERT_EQ(rig.Run(), S_OK);
    EXPECT_TRUE(WaitFor([&] { return rig.callback.received >= before + 3; }));
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_FALSE(rig.stream->ThreadExists());
    FreeMediaType(connection);
}

}  // namespace
}  // namespace qz_test
