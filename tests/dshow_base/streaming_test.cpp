// The output pin against a hand-written downstream pin: allocator negotiation, the connection
// procedure, and the streaming loop's answers to FillBuffer and to the downstream.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/dshow_base/fakes.h"
#include "tests/dshow_base/test_source.h"
#include "tests/dshow_base/wait.h"
#include "tests/support/handle_count.h"

namespace qz_test {
namespace {

// The first memory allocator loads the platform's DirectShow module, which keeps handles of its
// own for the process's life; one made and dropped before any count keeps them out of it.
void WarmUpOnce() {
    // The initialiser of a local static runs once per process, at the first fixture's SetUp, and
    // later calls do nothing. A failed creation is ignored here.
    static const bool done = [] {
        IMemAllocator* allocator = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IMemAllocator, reinterpret_cast<void**>(&allocator)))) {
            allocator->Release();
        }
        return true;
    }();
    static_cast<void>(done);
}

// Every test must leave no handle behind: a pin's stop event, its thread or the thread's events
// left open show in the count.
class Streaming : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        WarmUpOnce();
        // The baseline is taken after the warm-up and before the filter exists, so whatever the
        // filter, its pin and its thread open is counted against it.
        m_handles = CountHandles();
        filter = TestSource::Create();
        stream = filter->Stream();
        ASSERT_EQ(static_cast<IBaseFilter*>(filter)->JoinFilterGraph(&graph, L"Source"), S_OK);
    }
    void TearDown() override {
        // The order matters: a pin refuses to disconnect while its filter is active, so the stop
        // comes first. Both ends then let go of each other, and only after that can the filter's
        // last Release return 0. The results of the first calls are ignored because a test may
        // already have stopped or disconnected.
        static_cast<IBaseFilter*>(filter)->Stop();
        static_cast<IPin*>(stream)->Disconnect();
        sink.Disconnect();
        static_cast<IBaseFilter*>(filter)->JoinFilterGraph(nullptr, nullptr);
        EXPECT_EQ(static_cast<IBaseFilter*>(filter)->Release(), 0u);
        // The sink is a fixture member and outlives TearDown, so its allocator has to be dropped
        // by hand before references and handles are counted.
        sink.DropOwnAllocator();
        EXPECT_EQ(sink.Refs(), 0) << "references on the downstream pin leaked";
        EXPECT_EQ(CountHandles(), m_handles) << "handles left open";
        ComTest::TearDown();
    }
    HRESULT Connect() { return static_cast<IPin*>(stream)->Connect(&sink, nullptr); }
    IBaseFilter* Filter() { return filter; }
    int EventCount(long code) {
        int n = 0;
        for (const Event& e : graph.Events()) n += e.code == code ? 1 : 0;
        return n;
    }

    FakeGraph graph;
    FakeSink sink;
    TestSource* filter = nullptr;
    TestStream* stream = nullptr;

  private:
    int m_handles = 0;
};

// One row describes how the downstream answers during Connect, and then what the pin must have
// done about it.
struct AllocatorCase {
    const char* what;
    HRESULT getAllocator;  // the downstream's GetAllocator
    // Refusals are used up in order: 1 turns down the first allocator offered and accepts the
    // second, 2 turns down both.
    int notifyFailures;    // NotifyAllocator calls that fail
    HRESULT requirements;  // GetAllocatorRequirements
    ALLOCATOR_PROPERTIES required;
    // Expected
    HRESULT connect;
    int decideCalls;
    bool usesDownstreamAllocator;
    // The alignment the first DecideBufferSize is given. A required 0 must arrive as 1, while 16
    // stays 16.
    long firstAlign;
};

class DecideAllocator : public Streaming, public ::testing::WithParamInterface<AllocatorCase> {};

// Connect runs the whole negotiation. The stream records the allocator and properties handed to
// each DecideBufferSize call, and the test compares those records with the row.
TEST_P(DecideAllocator, TriesTheDownstreamAllocatorThenAMemoryAllocator) {
    const AllocatorCase& c = GetParam();
    sink.getAllocatorResult = c.getAllocator;
    sink.notifyFailures = c.notifyFailures;
    // Connect must hand this code back unchanged when both allocators are refused, so the
    // both_refused row expects the same value.
    sink.notifyFailure = static_cast<HRESULT>(0x80040A77);
    sink.requirementsResult = c.requirements;
    sink.requirements = c.required;

    ASSERT_EQ(Connect(), c.connect);
    ASSERT_EQ(stream->decideCalls, c.decideCalls);
    ALLOCATOR_PROPERTIES first = stream->decideProps[0];
    EXPECT_EQ(first.cbAlign, c.firstAlign);
    if (c.requirements == S_OK) {
        EXPECT_EQ(first.cBuffers, c.required.cBuffers);
        EXPECT_EQ(first.cbBuffer, c.required.cbBuffer);
        EXPECT_EQ(first.cbPrefix, c.required.cbPrefix);
    } else {
        // With no requirements from the downstream the properties start at zero, except the
        // alignment, which is still raised to 1.
        EXPECT_EQ(first.cBuffers, 0);
        EXPECT_EQ(first.cbBuffer, 0);
        EXPECT_EQ(first.cbPrefix, 0);
    }
    if (c.getAllocator == S_OK) {
        EXPECT_EQ(stream->decideAlloc[0], sink.OwnAllocator()) << "downstream allocator first";
    }
    if (c.decideCalls == 2) {
        EXPECT_NE(stream->decideAlloc[1], sink.OwnAllocator());
        // The second attempt gets the properties as the first DecideBufferSize left them.
        const ALLOCATOR_PROPERTIES second = stream->decideProps[1];
        // The stream's own DecideBufferSize settled on one buffer in the first attempt, so 1 is
        // seen here even where the downstream had asked for 2, as with kLarge.
        EXPECT_EQ(second.cBuffers, 1);
        // The size is only ever raised to hold an image: a first request of 0 becomes kImageSize,
        // and a larger request is kept.
        EXPECT_EQ(second.cbBuffer, std::max<long>(kImageSize, first.cbBuffer));
        EXPECT_EQ(second.cbAlign, first.cbAlign);
        EXPECT_EQ(second.cbPrefix, first.cbPrefix);
    }
    if (SUCCEEDED(c.connect)) {
        ASSERT_NE(stream->Allocator(), nullptr);
        EXPECT_EQ(stream->Allocator() == sink.OwnAllocator(), c.usesDownstreamAllocator);
        // Both ends must end up with the same allocator, whichever attempt succeeded.
        EXPECT_EQ(sink.NotifiedAllocator(), stream->Allocator());
        EXPECT_TRUE(stream->IsConnected());
    } else {
        // A failed negotiation undoes the connection on both sides and leaves no allocator behind.
        EXPECT_FALSE(stream->IsConnected());
        EXPECT_EQ(sink.Connector(), nullptr) << "the downstream pin was disconnected again";
        EXPECT_EQ(stream->Allocator(), nullptr);
    }
}

const ALLOCATOR_PROPERTIES kNone = {0, 0, 0, 0};
// The fields are buffer count, buffer size, alignment and prefix: here 3 buffers of 100 bytes,
// aligned to 16, with 8 bytes in front.
const ALLOCATOR_PROPERTIES kAligned = {3, 100, 16, 8};
const ALLOCATOR_PROPERTIES kLarge = {2, 1 << 20, 0, 0};

// A missing downstream allocator costs no DecideBufferSize call, so that row expects 1. A refused
// one has already been sized when the refusal comes, so those rows expect 2.
const AllocatorCase kAllocatorCases[] = {
    {"downstream_allocator", S_OK, 0, E_NOTIMPL, kNone, S_OK, 1, true, 1},
    {"no_downstream_allocator", VFW_E_NO_ALLOCATOR, 0, E_NOTIMPL, kNone, S_OK, 1, false, 1},
    {"downstream_refuses_ours_once", S_OK, 1, E_NOTIMPL, kNone, S_OK, 2, false, 1},
    {"both_refused", S_OK, 2, E_NOTIMPL, kNone, static_cast<HRESULT>(0x80040A77), 2, false, 1},
    {"requirements_kept", S_OK, 0, S_OK, kAligned, S_OK, 1, true, 16},
    {"zero_alignment_made_one", S_OK, 1, S_OK, kLarge, S_OK, 2, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecideAllocator, ::testing::ValuesIn(kAllocatorCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Streaming, ConnectionProcedure) {
    IPin* pin = stream;
    CMediaType offered;
    stream->GetMediaType(&offered);

    CMediaType audio;
    // Only the major type is set, which leaves the type partial: it acts as a filter on what the
    // pin offers and is not itself proposed.
    audio.SetType(&MEDIATYPE_Audio);
    EXPECT_EQ(pin->Connect(&sink, &audio), VFW_E_NO_ACCEPTABLE_TYPES) << "partial, no match";
    CMediaType wrong;
    ASSERT_EQ(wrong.Set(offered), S_OK);
    // Changing one field of a full copy keeps the type complete but no longer equal to the offered
    // one. It is then refused with a different code from the partial mismatch above.
    reinterpret_cast<VIDEOINFOHEADER*>(wrong.Format())->bmiHeader.biHeight = 1;
    EXPECT_EQ(pin->Connect(&sink, &wrong), E_FAIL) << "complete type that we do not offer";
    EXPECT_FALSE(stream->IsConnected());

    CMediaType video;
    video.SetType(&MEDIATYPE_Video);
    ASSERT_EQ(pin->Connect(&sink, &video), S_OK) << "partial type that our type fits";
    EXPECT_EQ(pin->Connect(&sink, nullptr), VFW_E_ALREADY_CONNECTED);
    IPin* peer = nullptr;
    ASSERT_EQ(pin->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(peer, static_cast<IPin*>(&sink));
    // ConnectedTo returns a counted pointer. Without this Release the reference check in TearDown
    // would fail.
    peer->Release();
    AM_MEDIA_TYPE mt;
    ASSERT_EQ(pin->ConnectionMediaType(&mt), S_OK);
    // A constructor cannot return a result, so the copy reports its success through this variable.
    HRESULT copied = S_OK;
    EXPECT_TRUE(CMediaType(mt, &copied) == offered);
    EXPECT_EQ(copied, S_OK);
    // ConnectionMediaType gives the caller its own format block, which the caller must free.
    FreeMediaType(mt);
    EXPECT_TRUE(stream->ConnectionType() == offered);

    ASSERT_EQ(Filter()->Pause(), S_OK);
    // Paused already counts as active, so the disconnect is refused until the filter is stopped.
    EXPECT_EQ(pin->Disconnect(), VFW_E_NOT_STOPPED);
    ASSERT_EQ(Filter()->Stop(), S_OK);
    EXPECT_EQ(pin->Disconnect(), S_OK);
    EXPECT_FALSE(stream->IsConnected());
    EXPECT_EQ(stream->Allocator(), nullptr);
    EXPECT_TRUE(IsEqualGUID(stream->ConnectionType().majortype, GUID_NULL))
        << "no connection type once disconnected";

    ASSERT_EQ(Filter()->Pause(), S_OK);
    // Disconnecting the output pin cleared only its own side. The sink's side is cleared too, so
    // that the refusal below is about the paused filter and not an old connection.
    EXPECT_EQ(sink.Disconnect(), S_OK);
    EXPECT_EQ(pin->Connect(&sink, nullptr), VFW_E_NOT_STOPPED);
}

TEST_F(Streaming, RunDeliversSamplesAndARestartRestartsTheTimes) {
    ASSERT_EQ(Connect(), S_OK);
    for (int run = 0; run < 2; run++) {
        sink.ExpectNewRun();
        // Waiting for ten more than this count makes the second pass prove new deliveries, not
        // those of the first run.
        const LONG before = sink.received;
        ASSERT_EQ(Filter()->Run(0), S_OK);
        EXPECT_TRUE(WaitFor([&] { return sink.received >= before + 10; }));
        ASSERT_EQ(Filter()->Stop(), S_OK);
        EXPECT_FALSE(stream->ThreadExists());
        // One more start for each run from stopped: 1 after the first pass, 2 after the second.
        EXPECT_EQ(stream->startPlays, run + 1);
    }
    EXPECT_EQ(sink.badSamples, 0);
    EXPECT_EQ(sink.endOfStreams, 0) << "a stop sends no end-of-stream";
    EXPECT_EQ(EventCount(EC_ERRORABORT), 0);
}

TEST_F(Streaming, PausedProducesAndRunContinuesWithoutARestart) {
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_EQ(Filter()->Pause(), S_OK);
    // Samples flow while the filter is only paused, because the pause already starts the thread
    // and this sink does not block.
    EXPECT_TRUE(WaitFor([&] { return sink.received >= 3; }));
    ASSERT_EQ(Filter()->Run(0), S_OK);
    ASSERT_EQ(Filter()->Pause(), S_OK);
    ASSERT_EQ(Filter()->Run(0), S_OK);
    // Counted after the last state change, so three more samples show that the loop survived the
    // switches between run and pause.
    const LONG now = sink.received;
    EXPECT_TRUE(WaitFor([&] { return sink.received >= now + 3; }));
    ASSERT_EQ(Filter()->Stop(), S_OK);
    EXPECT_EQ(stream->startPlays, 1);
    EXPECT_EQ(sink.badSamples, 0) << "frame numbers run on across pause and run";
}

struct FillFailureCase {
    const char* what;
    // Calls are counted from 0: calls 0, 1 and 2 deliver three samples and call 3 ends the stream,
    // which makes four calls in all.
    HRESULT code;  // answered by FillBuffer call 3
    bool abort;    // EC_ERRORABORT expected
};

class FillFailure : public Streaming, public ::testing::WithParamInterface<FillFailureCase> {};

TEST_P(FillFailure, EndsTheStreamWithEndOfStream) {
    const FillFailureCase& c = GetParam();
    // S_FALSE is the regular end of the stream and takes its own switch in the test stream. The
    // other codes are failures, which must also raise EC_ERRORABORT.
    if (c.code == S_FALSE) {
        stream->endAt = 3;
    } else {
        stream->failAt = 3;
        stream->failCode = c.code;
    }
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_EQ(Filter()->Run(0), S_OK);
    ASSERT_TRUE(WaitFor([&] { return sink.endOfStreams >= 1; }));
    Sleep(50);  // room for a wrong extra sample to show
    EXPECT_EQ(sink.received, 3) << "the failed sample is not delivered";
    EXPECT_EQ(stream->fillCalls, 4) << "no FillBuffer after the end";
    EXPECT_EQ(sink.endOfStreams, 1);
    EXPECT_EQ(EventCount(EC_ERRORABORT), c.abort ? 1 : 0);
    for (const Event& e : graph.Events()) {
        if (e.code == EC_ERRORABORT) {
            // The event's first parameter carries the code FillBuffer answered with, so the graph
            // learns the real reason.
            EXPECT_EQ(static_cast<HRESULT>(e.p1), c.code);
        }
    }

    // Stopping and starting again produces again, from frame 0.
    ASSERT_EQ(Filter()->Stop(), S_OK);
    // The filter still counts as running after its stream has ended, so only a Stop followed by a
    // Run starts the stream anew.
    sink.ExpectNewRun();
    ASSERT_EQ(Filter()->Run(0), S_OK);
    // The first run delivered three samples, so a count of six cannot be reached without the
    // second.
    EXPECT_TRUE(WaitFor([&] { return sink.received >= 6; }));
    ASSERT_EQ(Filter()->Stop(), S_OK);
    EXPECT_EQ(sink.badSamples, 0);
    EXPECT_EQ(stream->startPlays, 2);
}

const FillFailureCase kFillFailureCases[] = {
    {"failure", static_cast<HRESULT>(0x80040A42), true},
    {"E_UNEXPECTED", E_UNEXPECTED, true},
    {"end_of_stream", S_FALSE, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, FillFailure, ::testing::ValuesIn(kFillFailureCases),
                         [](const auto& info) { return std::string(info.param.what); });

class DownstreamRefuses : public Streaming, public ::testing::WithParamInterface<HRESULT> {};

TEST_P(DownstreamRefuses, EndsTheLoopWithoutEndOfStream) {
    // Counted from 0, so the fifth sample is refused. The sink counts that one as received too,
    // hence 5 samples and 5 FillBuffer calls below.
    sink.refuseAt = 4;
    sink.refuseCode = GetParam();
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_EQ(Filter()->Run(0), S_OK);
    ASSERT_TRUE(WaitFor([&] { return sink.received >= 5; }));
    // Gives a loop that wrongly went on time to show an extra sample or call.
    Sleep(50);
    EXPECT_EQ(sink.received, 5);
    EXPECT_EQ(stream->fillCalls, 5);
    EXPECT_EQ(sink.endOfStreams, 0);
    EXPECT_EQ(EventCount(EC_ERRORABORT), 0);
    ASSERT_EQ(Filter()->Stop(), S_OK);
    EXPECT_FALSE(stream->ThreadExists());
}

// S_FALSE is a success code, so the loop must stop on anything other than S_OK; testing for
// failure alone would let it go on.
INSTANTIATE_TEST_SUITE_P(Codes, DownstreamRefuses,
                         ::testing::Values(S_FALSE, E_FAIL, VFW_E_WRONG_STATE));

// Regression guard for the stop hazard: the streaming thread is about to enter FillBuffer while
// the stop already holds the state lock and waits for it.
TEST_F(Streaming, StopHoldingTheStateLockEndsAThreadWaitingForIt) {
    Watchdog watchdog("stop with the state lock held", 30000);
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_EQ(Filter()->Run(0), S_OK);
    ASSERT_TRUE(WaitFor([&] { return sink.received >= 2; }));
    {
        // The test's own thread holds the lock until the end of this block, so Stop has to finish
        // while the streaming thread cannot get it. That thread can end only by giving up its
        // wait.
        CAutoLock lock(filter->pStateLock());
        const LONGLONG calls = stream->fillCalls;
        Sleep(30);  // the thread is now waiting to enter FillBuffer's lock
        // An unchanged count shows that the thread got no further into FillBuffer, so the Stop
        // below really meets a waiting thread.
        EXPECT_EQ(stream->fillCalls, calls);
        EXPECT_EQ(Filter()->Stop(), S_OK);
    }
    EXPECT_FALSE(stream->ThreadExists());
    // The thread must have left by the give-up path, not by getting the lock in time.
    EXPECT_GE(stream->gaveUp, 1);
    EXPECT_EQ(sink.endOfStreams, 0) << "giving up for a stop is a quiet end";
    EXPECT_EQ(EventCount(EC_ERRORABORT), 0);
}

TEST_F(Streaming, ReleasingARunningFilterStopsItsThread) {
    // A second filter is used because TearDown still needs the fixture's own one alive to stop and
    // release it.
    TestSource* other = TestSource::Create();
    FakeSink otherSink;
    ASSERT_EQ(static_cast<IPin*>(other->Stream())->Connect(&otherSink, nullptr), S_OK);
    ASSERT_EQ(static_cast<IBaseFilter*>(other)->Run(0), S_OK);
    ASSERT_TRUE(WaitFor([&] { return otherSink.received >= 2; }));
    otherSink.Disconnect();  // drops the downstream's reference on the filter
    Watchdog watchdog("release of a running filter", 30000);
    // No Stop came before this, so the destruction itself has to end the thread. A result of 0
    // shows that this was the last reference.
    EXPECT_EQ(static_cast<IBaseFilter*>(other)->Release(), 0u);
    otherSink.DropOwnAllocator();
    // Only the sink's side was disconnected, so the output pin still held its reference on the
    // sink until it was destroyed.
    EXPECT_EQ(otherSink.Refs(), 0) << "the destroyed pin released its downstream";
}

// A thread that ends without answering must not leave CallWorker waiting.
class SilentThread : public CAMThread {
  public:
    DWORD ThreadProc() override {
        // Takes the request and then ends without a Reply, which leaves the caller waiting for an
        // answer that never comes.
        GetRequest();
        return 0;
    }
};

TEST(Thread, CallWorkerWithoutAThreadOrAReplyReturnsFailure) {
    SilentThread t;
    EXPECT_EQ(t.CallWorker(1), E_FAIL) << "no thread yet";
    ASSERT_TRUE(t.Create());
    EXPECT_FALSE(t.Create()) << "one thread at a time";
    Watchdog watchdog("CallWorker on a thread that never replies", 30000);
    // The end of the thread has to wake the caller as a reply would, and E_FAIL tells it that no
    // answer was given.
    EXPECT_EQ(t.CallWorker(1), E_FAIL);
    t.Close();
    EXPECT_FALSE(t.ThreadExists());
}

}  // namespace
}  // namespace qz_test
