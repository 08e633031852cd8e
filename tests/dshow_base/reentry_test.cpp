// A downstream that calls back into the source from inside the streaming thread's calls out
// (Receive, its allocator's GetBuffer): while a stop waits for that thread, to stop the filter
// itself, and to drop the filter's last reference. Each under a watchdog, since the failure this
// guards against is a hang.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dshow_base/fakes.h"
#include "tests/dshow_base/reentry.h"
#include "tests/dshow_base/test_source.h"
#include "tests/dshow_base/wait.h"

namespace qz_test {
namespace {

constexpr DWORD kWatchdogMs = 60000;

const char* CallOutName(CallOut where) {
    return where == CallOut::Receive ? "Receive" : "GetBuffer";
}

class Reentry : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        filter = TestSource::Create();
        stream = filter->Stream();
        ASSERT_EQ(Filter()->JoinFilterGraph(&graph, L"Source"), S_OK);
        ASSERT_EQ(Pin()->Connect(&sink, nullptr), S_OK);
    }
    void TearDown() override {
        if (filter != nullptr) {
            Filter()->Stop();
            Pin()->Disconnect();
            sink.Disconnect();
            Filter()->JoinFilterGraph(nullptr, nullptr);
            EXPECT_EQ(Filter()->Release(), 0u);
        }
        sink.DropAllocators();
        EXPECT_EQ(sink.Refs(), 0) << "references on the downstream pin leaked";
        ComTest::TearDown();
    }
    IBaseFilter* Filter() { return filter; }
    IPin* Pin() { return stream; }

    // Covers the test and its tear-down, which stops the filter once more.
    Watchdog watchdog{"a call-back from the streaming thread (see the test running)", kWatchdogMs};
    FakeGraph graph;
    ReentrantSink sink;
    TestSource* filter = nullptr;  // one reference, or null once a test dropped it
    TestStream* stream = nullptr;
};

struct DuringStopCase {
    const SourceQuery* query;
    CallOut where;
};

std::vector<DuringStopCase> DuringStopCases() {
    std::vector<DuringStopCase> cases;
    for (const SourceQuery& q : kSourceQueries) {
        cases.push_back({&q, CallOut::Receive});
        cases.push_back({&q, CallOut::GetBuffer});
    }
    return cases;
}

class CallBackDuringStop : public Reentry, public ::testing::WithParamInterface<DuringStopCase> {};

// Regression: the stop held the state lock while it waited for the streaming thread, so a
// downstream that asked its source anything from Receive or GetBuffer at that moment hung both.
TEST_P(CallBackDuringStop, IsAnsweredWhileTheStopWaits) {
    const DuringStopCase& c = GetParam();
    AM_MEDIA_TYPE connection;
    ASSERT_EQ(Pin()->ConnectionMediaType(&connection), S_OK);
    Handle stopping(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> duringStop{false};
    sink.Arm(c.where, stopping.get(), [&] {
        const HRESULT hr = c.query->call(Filter(), Pin(), connection);
        duringStop = !stopReturned;
        return hr;
    });

    const std::string what = std::string(c.query->name) + " from " + CallOutName(c.where);
    ASSERT_EQ(Filter()->Run(0), S_OK);
    ASSERT_TRUE(sink.WaitEntered());
    SetEvent(stopping.get());
    EXPECT_EQ(Filter()->Stop(), S_OK);
    stopReturned = true;

    EXPECT_TRUE(sink.WaitDone(0)) << "the stop waited for the call-back";
    EXPECT_FALSE(sink.waitTimedOut);
    EXPECT_TRUE(duringStop);
    EXPECT_EQ(sink.result, c.query->expected);
    EXPECT_FALSE(stream->ThreadExists());
    EXPECT_TRUE(stream->IsConnected());
    FILTER_STATE state = State_Running;
    EXPECT_EQ(Filter()->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_EQ(sink.endOfStreams, 0);
    std::printf("[ figure ] %s during a stop: answered in %lu ms\n", what.c_str(),
                static_cast<unsigned long>(sink.callMs.load()));
    FreeMediaType(connection);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallBackDuringStop, ::testing::ValuesIn(DuringStopCases()),
                         [](const auto& info) {
                             return std::string(info.param.query->name) +
                                    CallOutName(info.param.where);
                         });

class CallOutTest : public Reentry, public ::testing::WithParamInterface<CallOut> {};

// Regression: a stop called on the streaming thread waited for that thread's own reply.
TEST_P(CallOutTest, StopFromTheStreamingThreadEndsItAndTheFilterRunsAgain) {
    Handle thread;
    HRESULT restart = S_OK;
    sink.Arm(GetParam(), nullptr, [&] {
        thread = Handle(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
        const HRESULT hr = Filter()->Stop();
        // Before it has returned, the thread cannot start a thread to replace itself.
        restart = Filter()->Pause();
        return hr;
    });
    ASSERT_EQ(Filter()->Run(0), S_OK);
    ASSERT_TRUE(sink.WaitDone());
    EXPECT_EQ(sink.result, S_OK);
    EXPECT_EQ(restart, VFW_E_WRONG_STATE);
    FILTER_STATE state = State_Running;
    EXPECT_EQ(Filter()->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    ASSERT_TRUE(thread);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0) << "ends by itself";
    const LONG received = sink.received;
    Sleep(30);
    EXPECT_EQ(sink.received, received) << "nothing delivered once stopped";

    // The next state change reaps the ended thread; production starts afresh.
    sink.ExpectNewRun();
    ASSERT_EQ(Filter()->Run(0), S_OK);
    EXPECT_TRUE(WaitFor([&] { return sink.received >= received + 5; }));
    ASSERT_EQ(Filter()->Stop(), S_OK);
    EXPECT_FALSE(stream->ThreadExists());
    EXPECT_EQ(stream->startPlays, 2);
    EXPECT_EQ(sink.badSamples, 0);
    EXPECT_EQ(sink.endOfStreams, 0);
    EXPECT_TRUE(graph.Events().empty()) << "no EC_ERRORABORT for a stop";

    // A stop from the thread, reaped by a plain Stop this time.
    sink.Arm(GetParam(), nullptr, [&] { return Filter()->Stop(); });
    ASSERT_EQ(Filter()->Pause(), S_OK);
    ASSERT_TRUE(sink.WaitDone());
    EXPECT_EQ(Filter()->Stop(), S_OK);
    EXPECT_FALSE(stream->ThreadExists());
}

// Regression: the last reference dropped on the streaming thread made the destructor wait for
// that thread, for ever; the filter, its handles and the thread leaked.
TEST_P(CallOutTest, LastReleaseOnTheStreamingThreadFreesEverything) {
    // A first filter only warms up the process: what the allocator's first use leaves behind
    // is not ours to count.
    Filter()->JoinFilterGraph(nullptr, nullptr);
    ASSERT_EQ(Pin()->Disconnect(), S_OK);
    sink.Disconnect();
    ASSERT_EQ(Filter()->Release(), 0u);
    sink.DropAllocators();
    const int handles = CountHandles();
    const int destroyed = TestSource::s_destroyed;

    filter = TestSource::Create();
    stream = filter->Stream();
    ASSERT_EQ(Pin()->Connect(&sink, nullptr), S_OK);
    Handle thread;
    TestSource* dropped = filter;
    sink.Arm(GetParam(), nullptr, [&] {
        thread = Handle(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
        sink.Disconnect();  // the downstream's reference on the pin
        return static_cast<IBaseFilter*>(dropped)->Release() == 0 ? S_OK : E_FAIL;
    });
    ASSERT_EQ(Filter()->Run(0), S_OK);
    filter = nullptr;  // the call-back owns the reference now
    ASSERT_TRUE(sink.WaitDone());
    EXPECT_EQ(sink.result, S_OK);
    EXPECT_EQ(TestSource::s_destroyed, destroyed + 1);
    ASSERT_TRUE(thread);
    const DWORD start = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0) << "ends by itself";
    std::printf("[ figure ] the thread ended %lu ms after the release\n",
                static_cast<unsigned long>(GetTickCount() - start));
    thread.reset();
    sink.DropAllocators();
    EXPECT_EQ(CountHandles(), handles) << "the thread's handle and events are closed";
    EXPECT_EQ(sink.Refs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Where, CallOutTest,
                         ::testing::Values(CallOut::Receive, CallOut::GetBuffer),
                         [](const auto& info) { return std::string(CallOutName(info.param)); });

struct ConcurrencyCase {
    const char* what;
    int selfStopEvery;  // every this many samples the downstream stops the filter itself; 0: never
};

class ConcurrentStateChanges : public Reentry,
                               public ::testing::WithParamInterface<ConcurrencyCase> {};

// State changes and disconnections from several threads at once, while the downstream asks its
// source questions from every Receive: every call is answered, nothing hangs, and a successful
// Disconnect never finds a streaming thread still at work.
TEST_P(ConcurrentStateChanges, NeverRaceWithAThreadBeingStopped) {
    const ConcurrencyCase& c = GetParam();
    AM_MEDIA_TYPE connection;
    ASSERT_EQ(Pin()->ConnectionMediaType(&connection), S_OK);
    std::atomic<int> unanswered{0};
    std::atomic<LONG> calls{0};
    sink.Arm(
        CallOut::Receive, nullptr,
        [&] {
            const LONG n = ++calls;
            for (int q = 0; q < 6; q++) {
                if (kSourceQueries[q].call(Filter(), Pin(), connection) != S_OK) unanswered++;
            }
            if (c.selfStopEvery != 0 && n % c.selfStopEvery == 0) return Filter()->Stop();
            return S_OK;
        },
        true);

    constexpr int kRounds = 150;
    std::atomic<int> disconnectedWithAThread{0};
    std::atomic<int> disconnections{0};
    auto changer = [&](int seed) {
        for (int i = 0; i < kRounds; i++) {
            const int pick = (i * 7 + seed) % 5;
            if (pick == 0) {
                Filter()->Pause();
            } else if (pick <= 2) {
                Filter()->Run(0);
            } else {
                Filter()->Stop();
            }
            Sleep(static_cast<DWORD>((i + seed) % 3));
        }
    };
    std::thread a(changer, 1);
    std::thread b(changer, 4);
    std::thread d([&] {
        for (int i = 0; i < kRounds; i++) {
            if (Pin()->Disconnect() == S_OK) {
                disconnections++;
                // A thread left from a stop on the thread itself only unwinds; any other would
                // still be using the connection.
                if (c.selfStopEvery == 0 && stream->ThreadExists()) disconnectedWithAThread++;
                sink.Disconnect();
                Pin()->Connect(&sink, nullptr);
            }
            Sleep(1);
        }
    });
    a.join();
    b.join();
    d.join();
    sink.Disarm();

    EXPECT_EQ(Filter()->Stop(), S_OK);
    EXPECT_FALSE(stream->ThreadExists());
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(disconnectedWithAThread, 0);
    EXPECT_GT(calls, 0);
    std::printf("[ figure ] %s: %ld call-backs, %d disconnections\n", c.what,
                static_cast<long>(calls.load()), disconnections.load());
    FreeMediaType(connection);
}

const ConcurrencyCase kConcurrencyCases[] = {
    {"callbacks_only", 0},
    {"downstream_stops_too", 7},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConcurrentStateChanges, ::testing::ValuesIn(kConcurrencyCases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace qz_test
