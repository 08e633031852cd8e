// A downstream that calls back into its source from inside the streaming thread's calls out
// (Receive, its allocator's GetBuffer): while a stop waits for that thread, to stop the source
// itself, and to drop the source's last reference. Each against the layer's own test source and
// against the built QZCapture.dll loaded the way COM loads it, under a watchdog, since the failure
// this guards against is a hang.
#include <windows.h>

#include <dshow.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/dshow_base/fakes.h"
#include "tests/dshow_base/reentry.h"
#include "tests/dshow_base/test_source.h"
#include "tests/dshow_base/wait.h"
#include "tests/server/camera_dll.h"
#include "tests/support/handle_count.h"

namespace qz_test {
namespace {

constexpr DWORD kWatchdogMs = 60000;

const char* CallOutName(CallOut where) {
    return where == CallOut::Receive ? "Receive" : "GetBuffer";
}

enum class SourceKind { TestSource, Camera };

const char* SourceName(SourceKind kind) {
    return kind == SourceKind::TestSource ? "TestSource" : "Camera";
}

// A source filter under test and what is left of it once the test is over.
class Source {
  public:
    virtual ~Source() = default;
    // Before the first filter: the baseline that Gone compares with.
    virtual void Begin() = 0;
    // A new filter connected to the sink; the test holds its references.
    virtual bool Open(ReentrantSink& sink) = 0;
    virtual IBaseFilter* Filter() = 0;
    virtual IPin* Pin() = 0;
    // Stops and disconnects the filter and drops the test's references (the filter is gone).
    virtual void Close(ReentrantSink& sink) = 0;
    // Hands the test's references to the caller of the function returned, which drops them all
    // and answers whether that destroyed the filter.
    virtual std::function<bool()> HandOver() = 0;
    // Whether the test holds the filter.
    virtual bool Held() = 0;
    // No object of the source's code alive (the tear-down's check).
    virtual void ExpectGone() = 0;
    // The test source's pin, where a test can see its thread; null for the camera.
    virtual TestStream* Stream() { return nullptr; }
    // The graph the source posts its events to, or null.
    virtual FakeGraph* Graph() { return nullptr; }
    // Samples to wait for after a restart: the camera paces its samples, the test source not.
    virtual LONG RestartSamples() const = 0;
};

class TestSourceUnderTest : public Source {
  public:
    void Begin() override { m_objectsAtStart = CBaseObject::ObjectsActive(); }
    bool Open(ReentrantSink& sink) override {
        m_filter = TestSource::Create();
        if (Filter()->JoinFilterGraph(&m_graph, L"Source") != S_OK) return false;
        return Pin()->Connect(&sink, nullptr) == S_OK;
    }
    IBaseFilter* Filter() override { return m_filter; }
    IPin* Pin() override { return m_filter->Stream(); }
    void Close(ReentrantSink& sink) override {
        Filter()->Stop();
        Pin()->Disconnect();
        sink.Disconnect();
        Filter()->JoinFilterGraph(nullptr, nullptr);
        EXPECT_EQ(Filter()->Release(), 0u);
        m_filter = nullptr;
    }
    std::function<bool()> HandOver() override {
        IBaseFilter* dropped = std::exchange(m_filter, nullptr);
        return [dropped] { return dropped->Release() == 0; };
    }
    bool Held() override { return m_filter != nullptr; }
    void ExpectGone() override {
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_objectsAtStart) << "live objects leaked";
    }
    TestStream* Stream() override { return m_filter != nullptr ? m_filter->Stream() : nullptr; }
    FakeGraph* Graph() override { return &m_graph; }
    LONG RestartSamples() const override { return 5; }

  private:
    FakeGraph m_graph;
    TestSource* m_filter = nullptr;  // one reference, or null
    LONG m_objectsAtStart = 0;
};

class CameraUnderTest : public Source {
  public:
    void Begin() override {
        ASSERT_TRUE(Dll().Complete()) << "cannot load " << GetLastError();
        ASSERT_EQ(Dll().canUnloadNow(), S_OK) << "an earlier test left objects alive";
    }
    bool Open(ReentrantSink& sink) override {
        if (FAILED(CreateCamera(IID_IBaseFilter, m_camera.put_void()))) return false;
        if (FAILED(m_camera->FindPin(L"Output", m_pin.put()))) return false;
        return m_pin->Connect(&sink, nullptr) == S_OK;
    }
    IBaseFilter* Filter() override { return m_camera.get(); }
    IPin* Pin() override { return m_pin.get(); }
    void Close(ReentrantSink& sink) override {
        m_camera->Stop();
        m_pin->Disconnect();
        sink.Disconnect();
        m_pin.reset();
        m_camera.reset();
    }
    std::function<bool()> HandOver() override {
        IBaseFilter* dropped = m_camera.detach();
        IPin* droppedPin = m_pin.detach();
        return [dropped, droppedPin] {
            droppedPin->Release();
            return dropped->Release() == 0;
        };
    }
    bool Held() override { return static_cast<bool>(m_camera); }
    void ExpectGone() override {
        EXPECT_EQ(Dll().canUnloadNow(), S_OK) << "camera objects left alive";
    }
    LONG RestartSamples() const override { return 3; }

  private:
    qz::ComPtr<IBaseFilter> m_camera;
    qz::ComPtr<IPin> m_pin;
};

std::unique_ptr<Source> MakeSource(SourceKind kind) {
    if (kind == SourceKind::TestSource) return std::make_unique<TestSourceUnderTest>();
    return std::make_unique<CameraUnderTest>();
}

// One source connected to the sink for each test.
class Reentry : public ::testing::Test {
  protected:
    void Start(SourceKind kind) {
        ASSERT_TRUE(SUCCEEDED(m_com.hr()));
        source = MakeSource(kind);
        source->Begin();
        ASSERT_TRUE(source->Open(sink));
    }
    void TearDown() override {
        if (source == nullptr) return;
        if (source->Held()) source->Close(sink);
        sink.DropAllocators();
        EXPECT_EQ(sink.Refs(), 0) << "references on the downstream pin leaked";
        source->ExpectGone();
    }
    IBaseFilter* Filter() { return source->Filter(); }
    IPin* Pin() { return source->Pin(); }

    qz::ComApartment m_com{COINIT_MULTITHREADED};
    // Covers the test and its tear-down, which stops the source once more.
    Watchdog watchdog{"a call-back from the streaming thread (see the test running)", kWatchdogMs};
    ReentrantSink sink;
    std::unique_ptr<Source> source;
};

struct DuringStopCase {
    SourceKind source;
    const SourceQuery* query;
    CallOut where;
};

std::vector<DuringStopCase> DuringStopCases() {
    std::vector<DuringStopCase> cases;
    for (SourceKind kind : {SourceKind::TestSource, SourceKind::Camera}) {
        for (const SourceQuery& q : kSourceQueries) {
            cases.push_back({kind, &q, CallOut::Receive});
            cases.push_back({kind, &q, CallOut::GetBuffer});
        }
    }
    return cases;
}

class CallBackDuringStop : public Reentry, public ::testing::WithParamInterface<DuringStopCase> {
  protected:
    void SetUp() override { Start(GetParam().source); }
};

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

    const std::string what =
        std::string(SourceName(c.source)) + ", " + c.query->name + " from " + CallOutName(c.where);
    ASSERT_EQ(Filter()->Run(0), S_OK);
    ASSERT_TRUE(sink.WaitEntered());
    SetEvent(stopping.get());
    EXPECT_EQ(Filter()->Stop(), S_OK);
    stopReturned = true;

    EXPECT_TRUE(sink.WaitDone(0)) << "the stop waited for the call-back";
    EXPECT_FALSE(sink.waitTimedOut);
    EXPECT_TRUE(duringStop);
    EXPECT_EQ(sink.result, c.query->expected);
    if (TestStream* stream = source->Stream()) {
        EXPECT_FALSE(stream->ThreadExists());
        EXPECT_TRUE(stream->IsConnected());
    }
    FILTER_STATE state = State_Running;
    EXPECT_EQ(Filter()->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    IPin* peer = nullptr;
    ASSERT_EQ(Pin()->ConnectedTo(&peer), S_OK);
    peer->Release();
    EXPECT_EQ(sink.endOfStreams, 0);
    std::printf("[ figure ] %s during a stop: answered in %lu ms\n", what.c_str(),
                static_cast<unsigned long>(sink.callMs.load()));
    FreeMediaType(connection);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallBackDuringStop, ::testing::ValuesIn(DuringStopCases()),
                         [](const auto& info) {
                             return std::string(SourceName(info.param.source)) + "_" +
                                    info.param.query->name + CallOutName(info.param.where);
                         });

struct CallOutCase {
    SourceKind source;
    CallOut where;
};

class CallOutTest : public Reentry, public ::testing::WithParamInterface<CallOutCase> {
  protected:
    void SetUp() override { Start(GetParam().source); }
};

// Regression: a stop called on the streaming thread waited for that thread's own reply.
TEST_P(CallOutTest, StopFromTheStreamingThreadEndsItAndTheFilterRunsAgain) {
    Handle thread;
    HRESULT restart = S_OK;
    sink.Arm(GetParam().where, nullptr, [&] {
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
    EXPECT_TRUE(WaitFor([&] { return sink.received >= received + source->RestartSamples(); }));
    ASSERT_EQ(Filter()->Stop(), S_OK);
    if (TestStream* stream = source->Stream()) {
        EXPECT_FALSE(stream->ThreadExists());
        EXPECT_EQ(stream->startPlays, 2);
        // Only the test source's samples are the sequence the sink checks.
        EXPECT_EQ(sink.badSamples, 0);
    }
    EXPECT_EQ(sink.endOfStreams, 0);
    if (FakeGraph* graph = source->Graph()) {
        EXPECT_TRUE(graph->Events().empty()) << "no EC_ERRORABORT for a stop";
    }

    // A stop from the thread, reaped by a plain Stop this time.
    // Run, not Pause: a live camera delivers nothing while paused.
    sink.Arm(GetParam().where, nullptr, [&] { return Filter()->Stop(); });
    ASSERT_EQ(Filter()->Run(0), S_OK);
    ASSERT_TRUE(sink.WaitDone());
    EXPECT_EQ(Filter()->Stop(), S_OK);
    if (TestStream* stream = source->Stream()) {
        EXPECT_FALSE(stream->ThreadExists());
    }
}

// Regression: the last reference dropped on the streaming thread made the destructor wait for
// that thread, for ever: the filter (for the camera its view of the section, its copy), its
// handles and the thread leaked, and the module could never be unloaded.
TEST_P(CallOutTest, LastReleaseOnTheStreamingThreadFreesEverything) {
    // A first filter only warms up the process: what the allocator's first use (and the
    // camera's section) leaves behind is not ours to count.
    source->Close(sink);
    sink.DropAllocators();
    source->ExpectGone();
    const int handles = CountHandles();
    const int views = CountMappedViews();
    const int destroyed = TestSource::s_destroyed;

    ASSERT_TRUE(source->Open(sink));
    // The call-back gets the test's references; the test keeps none.
    IBaseFilter* const running = Filter();
    std::function<bool()> drop = source->HandOver();
    Handle thread;
    sink.Arm(GetParam().where, nullptr, [&] {
        thread = Handle(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
        sink.Disconnect();  // the downstream's reference on the pin
        return drop() ? S_OK : E_FAIL;
    });
    ASSERT_EQ(running->Run(0), S_OK);
    ASSERT_TRUE(sink.WaitDone());
    EXPECT_EQ(sink.result, S_OK);
    if (GetParam().source == SourceKind::TestSource) {
        EXPECT_EQ(TestSource::s_destroyed, destroyed + 1);
    }
    ASSERT_TRUE(thread);
    const DWORD start = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0) << "ends by itself";
    std::printf("[ figure ] %s: the thread ended %lu ms after the release\n",
                SourceName(GetParam().source), static_cast<unsigned long>(GetTickCount() - start));
    thread.reset();
    source->ExpectGone();
    sink.DropAllocators();
    EXPECT_EQ(CountHandles(), handles) << "the source's handles and its thread's are closed";
    EXPECT_EQ(CountMappedViews(), views) << "the view of the section is unmapped";
    EXPECT_EQ(sink.Refs(), 0);
}

const CallOutCase kCallOutCases[] = {
    {SourceKind::TestSource, CallOut::Receive},
    {SourceKind::TestSource, CallOut::GetBuffer},
    {SourceKind::Camera, CallOut::Receive},
    {SourceKind::Camera, CallOut::GetBuffer},
};

INSTANTIATE_TEST_SUITE_P(Where, CallOutTest, ::testing::ValuesIn(kCallOutCases),
                         [](const auto& info) {
                             return std::string(SourceName(info.param.source)) + "_" +
                                    CallOutName(info.param.where);
                         });

struct ConcurrencyCase {
    const char* what;
    int selfStopEvery;  // every this many samples the downstream stops the filter itself; 0: never
};

// Against the test source only: the check below looks at its thread.
class ConcurrentStateChanges : public Reentry,
                               public ::testing::WithParamInterface<ConcurrencyCase> {
  protected:
    void SetUp() override { Start(SourceKind::TestSource); }
};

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
                if (c.selfStopEvery == 0 && source->Stream()->ThreadExists()) {
                    disconnectedWithAThread++;
                }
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
    EXPECT_FALSE(source->Stream()->ThreadExists());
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
