// A client that connects the camera straight to a renderer of its own (tests/e2e/sink_filter.h)
// in Wine's filter graph, without a reference clock, the way a conferencing application with its
// own sink does: it sets 1280 x 720, looks its pin up again (which reads the capabilities) and
// connects with ConnectDirect. Figures it prints: samples per second, how far the sample times
// drift from the wall clock, how old the picture is when it is shown, how long a stop takes, and
// the handles left per create / connect / run / stop / release cycle.
//
// The camera is the built QZCapture.dll, loaded by path as COM would load it (QZ_CAMERA_DLL, a
// Windows path, overrides the build's, to measure another build); the writer is this process
// itself, on a thread, so that the time of every SetEvent is known on the same clock as the
// arrivals.
#include <dshow.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter/capture_source.h"
#include "tests/e2e/sink_filter.h"
#include "tests/support/graph.h"
#include "tests/support/handle_count.h"
#include "tests/support/owners.h"
#include "tools/test_writer/writer_channel.h"

#define QZ_WIDEN2(x) L##x
#define QZ_WIDEN(x) QZ_WIDEN2(x)

namespace qz_test {
namespace {

constexpr int64_t kTicksPerMs = 10000;

std::wstring CameraDllPath() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(L"QZ_CAMERA_DLL", path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) return path;
    return QZ_WIDEN(QZ_CAPTURE_DLL);
}

// The module stays loaded for the whole program, as COM would keep it while objects live.
HRESULT CreateCamera(IBaseFilter** camera) {
    static const HMODULE module = LoadLibraryW(CameraDllPath().c_str());
    if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    const auto get = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (get == nullptr) return E_NOINTERFACE;
    qz::ComPtr<IClassFactory> factory;
    HRESULT hr = get(CLSID_LingavoxCapture, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(camera));
}

// How applications find a capture pin: every output pin that answers IAMStreamConfig, checked by
// reading its first capability.
HRESULT LookUpCapturePin(IBaseFilter* filter, IPin** pin) {
    qz::ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(pins.put());
    if (FAILED(hr)) return hr;
    for (;;) {
        qz::ComPtr<IPin> candidate;
        if (pins->Next(1, candidate.put(), nullptr) != S_OK) return VFW_E_NOT_FOUND;
        PIN_DIRECTION dir = PINDIR_INPUT;
        if (FAILED(candidate->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
        qz::ComPtr<IAMStreamConfig> config;
        if (FAILED(candidate->QueryInterface(IID_IAMStreamConfig, config.put_void()))) continue;
        int count = 0, size = 0;
        if (FAILED(config->GetNumberOfCapabilities(&count, &size)) || count < 1 ||
            size != sizeof(VIDEO_STREAM_CONFIG_CAPS)) {
            continue;
        }
        AM_MEDIA_TYPE* mt = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps;
        if (FAILED(config->GetStreamCaps(0, &mt, reinterpret_cast<BYTE*>(&caps)))) continue;
        const bool video = mt->majortype == MEDIATYPE_Video;
        CoTaskMemFree(mt->pbFormat);
        CoTaskMemFree(mt);
        if (!video) continue;
        *pin = candidate.get();
        (*pin)->AddRef();
        return S_OK;
    }
}

HRESULT OutputPin(IBaseFilter* filter, IPin** pin) {
    qz::ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(pins.put());
    if (FAILED(hr)) return hr;
    return pins->Next(1, pin, nullptr) == S_OK ? S_OK : VFW_E_NOT_FOUND;
}

HRESULT SetFormat(IPin* pin, LONG width, LONG height, REFERENCE_TIME interval) {
    qz::ComPtr<IAMStreamConfig> config;
    HRESULT hr = pin->QueryInterface(IID_IAMStreamConfig, config.put_void());
    if (FAILED(hr)) return hr;
    AM_MEDIA_TYPE* mt = nullptr;
    hr = config->GetFormat(&mt);
    if (FAILED(hr)) return hr;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biSizeImage = DWORD((width * 3 + 3) / 4 * 4 * height);
    vih->AvgTimePerFrame = interval;
    hr = config->SetFormat(mt);
    CoTaskMemFree(mt->pbFormat);
    CoTaskMemFree(mt);
    return hr;
}

// The writer, on a thread of this process: a frame every `periodMs` (1 x 1 unless told) whose
// pixels are its number k (from 1), so that a sample tells which frame it shows, and the time of
// each SetEvent.
class InProcessWriter {
  public:
    explicit InProcessWriter(DWORD periodMs, int32_t width = 1, int32_t height = 1)
        : m_periodMs(periodMs),
          m_width(width),
          m_height(height),
          m_pixels(size_t(width) * size_t(height) * 3),
          m_signalled(kMaxFrames) {}
    ~InProcessWriter() { Stop(); }
    InProcessWriter(const InProcessWriter&) = delete;
    InProcessWriter& operator=(const InProcessWriter&) = delete;

    bool Start() {
        if (FAILED(m_channel.Open())) return false;
        m_stop = qz_test::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        m_thread = qz_test::Handle(CreateThread(nullptr, 0, Run, this, 0, nullptr));
        return bool(m_thread);
    }
    void Stop() {
        if (!m_thread) return;
        SetEvent(m_stop.get());
        WaitForSingleObject(m_thread.get(), INFINITE);
        m_thread.reset();
    }
    // When frame k was signalled, or -1.
    int64_t SignalledAt(uint32_t k) const { return k < m_count.load() ? m_signalled[k] : -1; }
    static uint32_t FrameShown(const Received& r) {
        // The sample's bytes are blue, green, red of the frame's red, green, blue.
        return uint32_t(r.firstBytes[2]) | uint32_t(r.firstBytes[1]) << 8 |
               uint32_t(r.firstBytes[0]) << 16;
    }

  private:
    static constexpr uint32_t kMaxFrames = 1 << 16;
    static DWORD WINAPI Run(void* self) {
        auto* w = static_cast<InProcessWriter*>(self);
        const int64_t start = NowTicks();
        for (uint32_t k = 1; k < kMaxFrames; ++k) {
            for (size_t i = 0; i < w->m_pixels.size(); i += 3) {
                w->m_pixels[i] = uint8_t(k);
                w->m_pixels[i + 1] = uint8_t(k >> 8);
                w->m_pixels[i + 2] = uint8_t(k >> 16);
            }
            if (FAILED(w->m_channel.WriteFrame(w->m_width, w->m_height,
                                               1000 + int64_t(k) * w->m_periodMs,
                                               w->m_pixels.data()))) {
                return 1;
            }
            w->m_signalled[k] = NowTicks();
            w->m_count.store(k + 1);
            w->m_channel.Signal();
            const int64_t due = start + int64_t(k) * w->m_periodMs * kTicksPerMs;
            const int64_t wait = due - NowTicks();
            if (WaitForSingleObject(w->m_stop.get(), wait > 0 ? DWORD(wait / kTicksPerMs) : 0) ==
                WAIT_OBJECT_0) {
                return 0;
            }
        }
        return 0;
    }

    DWORD m_periodMs;
    int32_t m_width, m_height;
    std::vector<uint8_t> m_pixels;
    qz::WriterChannel m_channel;
    std::vector<int64_t> m_signalled;
    std::atomic<uint32_t> m_count{0};
    qz_test::Handle m_stop;
    qz_test::Handle m_thread;
};

// Ends the process if the test does not disarm it in time: a hung Stop must fail the test, not
// hold up the suite until ctest's limit.
class Watchdog {
  public:
    explicit Watchdog(DWORD ms) : m_ms(ms), m_disarm(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        m_thread = qz_test::Handle(CreateThread(nullptr, 0, Run, this, 0, nullptr));
    }
    ~Watchdog() {
        SetEvent(m_disarm.get());
        WaitForSingleObject(m_thread.get(), INFINITE);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    static DWORD WINAPI Run(void* self) {
        auto* w = static_cast<Watchdog*>(self);
        if (WaitForSingleObject(w->m_disarm.get(), w->m_ms) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "watchdog: no answer within %lu ms, ending the test\n", w->m_ms);
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }
    DWORD m_ms;
    qz_test::Handle m_disarm;
    qz_test::Handle m_thread;
};

// The camera and the sink in Wine's filter graph, without a reference clock.
class DirectGraph {
  public:
    HRESULT Build(bool followClock, LONG width, LONG height, REFERENCE_TIME interval,
                  bool lookUpAgain) {
        HRESULT hr = CreateCamera(m_camera.put());
        if (FAILED(hr)) return hr;
        m_sink = new SinkFilter(4096, followClock);
        hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              m_graph.put_void());
        if (FAILED(hr)) return hr;
        if (FAILED(hr = m_graph->AddFilter(m_camera.get(), L"Camera"))) return hr;
        if (FAILED(hr = m_graph->AddFilter(m_sink, L"Sink"))) return hr;
        qz::ComPtr<IMediaFilter> media;
        if (FAILED(hr = m_graph->QueryInterface(IID_IMediaFilter, media.put_void()))) return hr;
        if (FAILED(hr = media->SetSyncSource(nullptr))) return hr;

        qz::ComPtr<IPin> pin;
        if (FAILED(hr = OutputPin(m_camera.get(), pin.put()))) return hr;
        if (FAILED(hr = SetFormat(pin.get(), width, height, interval))) return hr;
        if (lookUpAgain) {
            pin.reset();
            if (FAILED(hr = LookUpCapturePin(m_camera.get(), pin.put()))) return hr;
        }
        if (FAILED(hr = m_graph->ConnectDirect(pin.get(), m_sink->Pin(), nullptr))) return hr;
        return m_graph->QueryInterface(IID_IMediaControl, m_control.put_void());
    }
    ~DirectGraph() {
        if (m_control) m_control->Stop();
        m_control.reset();
        m_graph.reset();
        m_camera.reset();
        if (m_sink != nullptr) m_sink->Release();
    }

    HRESULT Run() {
        const HRESULT hr = m_control->Run();
        if (FAILED(hr)) return hr;
        return qz_test::WaitForGraphState(m_control.get(), State_Running);
    }
    bool WaitForSamples(size_t wanted, DWORD timeoutMs) {
        for (DWORD waited = 0; waited < timeoutMs; waited += 10) {
            if (m_sink->Records().size() >= wanted) return true;
            Sleep(10);
        }
        return m_sink->Records().size() >= wanted;
    }

    qz::ComPtr<IBaseFilter> m_camera;
    SinkFilter* m_sink = nullptr;  // one reference, ours
    qz::ComPtr<IGraphBuilder> m_graph;
    qz::ComPtr<IMediaControl> m_control;
};

struct Pace {
    REFERENCE_TIME interval;
    const char* name;
};

class DirectSink : public ::testing::TestWithParam<Pace> {
  protected:
    qz::ComApartment m_com{COINIT_MULTITHREADED};
};

struct AgeFigures {
    double meanMs = 0, maxMs = 0;
    size_t counted = 0;
};

AgeFigures PictureAge(const std::vector<Received>& records, const InProcessWriter& writer) {
    AgeFigures a;
    double sum = 0;
    for (const Received& r : records) {
        const int64_t signalled = writer.SignalledAt(InProcessWriter::FrameShown(r));
        if (signalled < 0) continue;  // black: before the writer's first frame
        const double ms = double(r.shownTicks - signalled) / kTicksPerMs;
        sum += ms;
        a.maxMs = std::max(a.maxMs, ms);
        ++a.counted;
    }
    if (a.counted > 0) a.meanMs = sum / double(a.counted);
    return a;
}

// A client sets 1280 x 720, looks its pin up again and connects directly: the connection and
// every sample are of that size. The camera paces itself as a live source does: a sink that
// follows no clock gets 1/interval samples per second, and the sample times keep up with the
// wall clock instead of running ahead of it.
TEST_P(DirectSink, ConnectsAtTheSizeSetAndPacesLive) {
    ASSERT_EQ(m_com.hr(), S_OK);
    const Pace pace = GetParam();
    DirectGraph g;
    ASSERT_EQ(g.Build(false, 1280, 720, pace.interval, true), S_OK);
    qz::ComPtr<IReferenceClock> clock;
    ASSERT_EQ(g.m_sink->GetSyncSource(clock.put()), S_OK);
    EXPECT_FALSE(clock) << "the graph runs without a reference clock";
    const VIDEOINFOHEADER* vih = g.m_sink->Connected();
    ASSERT_NE(vih, nullptr);
    EXPECT_EQ(vih->bmiHeader.biWidth, 1280);
    EXPECT_EQ(vih->bmiHeader.biHeight, 720);
    EXPECT_EQ(vih->bmiHeader.biSizeImage, 2764800u);
    EXPECT_EQ(vih->AvgTimePerFrame, pace.interval);
    const ALLOCATOR_PROPERTIES props = g.m_sink->AllocatorProperties();
    EXPECT_GE(props.cbBuffer, 2764800);
    EXPECT_GE(props.cBuffers, 3);

    InProcessWriter writer(10);
    ASSERT_TRUE(writer.Start());
    ASSERT_EQ(g.Run(), S_OK);
    Sleep(10600);
    ASSERT_EQ(g.m_control->Stop(), S_OK);
    writer.Stop();

    const std::vector<Received> records = g.m_sink->Records();
    ASSERT_GT(records.size(), 10u);
    const int64_t first = records.front().arrivalTicks;
    size_t inWindow = 0;
    double driftMs = 0, worstAheadMs = 0;
    for (const Received& r : records) {
        EXPECT_EQ(r.length, 2764800);
        ASSERT_EQ(r.timeResult, S_OK);
        if (r.arrivalTicks - first < 10000 * kTicksPerMs) ++inWindow;
        // Stream time against the wall time since the first sample.
        const double wallMs = double(r.arrivalTicks - first) / kTicksPerMs;
        const double streamMs = double(r.start - records.front().start) / kTicksPerMs;
        driftMs = std::max(driftMs, std::abs(streamMs - wallMs));
        worstAheadMs = std::max(worstAheadMs, streamMs - wallMs);
    }
    const double rate = double(inWindow) / 10.0;
    const double nominal = 1e7 / double(pace.interval);
    const double intervalMs = double(pace.interval) / kTicksPerMs;
    const AgeFigures age = PictureAge(records, writer);
    std::printf(
        "%s: %.1f samples/s over 10 s (nominal %.2f), sample times within %.1f ms of the "
        "wall clock (ahead by at most %.1f ms), picture age at the sink %.1f ms mean, "
        "%.1f ms max\n",
        pace.name, rate, nominal, driftMs, worstAheadMs, age.meanMs, age.maxMs);
    EXPECT_NEAR(rate, nominal, nominal * 0.05);
    EXPECT_LT(driftMs, intervalMs);
}

INSTANTIATE_TEST_SUITE_P(Rates, DirectSink,
                         ::testing::Values(Pace{666666, "15fps"}, Pace{333333, "30fps"}),
                         [](const ::testing::TestParamInfo<Pace>& info) {
                             return std::string(info.param.name);
                         });

class DirectSinkOnce : public ::testing::Test {
  protected:
    qz::ComApartment m_com{COINIT_MULTITHREADED};
};

// A sink that follows its clock shows each sample at its start time. A camera that filled the
// sample one interval before that would show a picture one interval old; filled at its due time
// from the newest frame, the picture is about as old as the writer's frame period.
TEST_F(DirectSinkOnce, PictureIsNewWhenShown) {
    ASSERT_EQ(m_com.hr(), S_OK);
    DirectGraph g;
    ASSERT_EQ(g.Build(true, 1280, 720, 666666, false), S_OK);
    InProcessWriter writer(10);
    ASSERT_TRUE(writer.Start());
    ASSERT_EQ(g.Run(), S_OK);
    Sleep(5000);
    ASSERT_EQ(g.m_control->Stop(), S_OK);
    writer.Stop();
    const std::vector<Received> records = g.m_sink->Records();
    ASSERT_GT(records.size(), 30u);
    // The first samples were filled before the run began and held for it.
    const std::vector<Received> steady(records.begin() + 5, records.end());
    const AgeFigures age = PictureAge(steady, writer);
    std::printf(
        "following the clock: %zu samples, picture age when shown %.1f ms mean, %.1f ms "
        "max (writer period 10 ms, interval 66.7 ms)\n",
        steady.size(), age.meanMs, age.maxMs);
    ASSERT_GT(age.counted, 20u);
    EXPECT_LT(age.meanMs, 33.0) << "less than half an interval";
}

// A stop while the camera waits out a 10 s interval for its next sample, with the writer
// running: the wait ends on the stop request, and application calls that take the filter's state
// lock are not held up by it either.
TEST_F(DirectSinkOnce, StopDuringATenSecondIntervalIsPrompt) {
    ASSERT_EQ(m_com.hr(), S_OK);
    DirectGraph g;
    ASSERT_EQ(g.Build(false, 640, 480, 100000000, false), S_OK);
    InProcessWriter writer(10);
    ASSERT_TRUE(writer.Start());
    double worstStopMs = 0, worstStateMs = 0;
    const DWORD pauses[] = {0, 50, 200, 450, 1000};
    for (DWORD pauseMs : pauses) {
        SCOPED_TRACE(pauseMs);
        g.m_sink->Reset();
        ASSERT_EQ(g.Run(), S_OK);
        ASSERT_TRUE(g.WaitForSamples(1, 5000)) << "the first sample of a run is not paced";
        Sleep(pauseMs);
        {
            Watchdog watchdog(30000);
            OAFilterState state = State_Stopped;
            qz::ComPtr<IMediaFilter> camera;
            ASSERT_EQ(g.m_camera->QueryInterface(IID_IMediaFilter, camera.put_void()), S_OK);
            FILTER_STATE fs = State_Stopped;
            int64_t t0 = NowTicks();
            ASSERT_EQ(camera->GetState(0, &fs), S_OK);
            worstStateMs = std::max(worstStateMs, double(NowTicks() - t0) / kTicksPerMs);
            (void)state;
            t0 = NowTicks();
            ASSERT_EQ(g.m_control->Stop(), S_OK);
            worstStopMs = std::max(worstStopMs, double(NowTicks() - t0) / kTicksPerMs);
        }
        EXPECT_EQ(g.m_sink->Records().size(), 1u) << "the second sample is 10 s away";
    }
    writer.Stop();
    std::printf("10 s interval: worst Stop %.1f ms, worst GetState while waiting %.1f ms\n",
                worstStopMs, worstStateMs);
    // Generous for a loaded two-core machine under Wine; a wait that ignored the stop takes 10 s.
    EXPECT_LT(worstStopMs, 2000.0);
    EXPECT_LT(worstStateMs, 2000.0);
}

// A reference clock of the test's own: the monotonic clock moved by an offset, so that two clocks
// disagree by hours, as two graphs' clocks may.
class TestClock : public IReferenceClock {
  public:
    explicit TestClock(int64_t offsetTicks) : m_offset(offsetTicks) {}
    int64_t Now() const { return NowTicks() + m_offset; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
        if (ppv == nullptr) return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IReferenceClock) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IReferenceClock*>(this);
        AddRef();
        return S_OK;
    }
    // Lives on the test's stack, declared before the filters that hold it.
    STDMETHODIMP_(ULONG) AddRef() noexcept override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() noexcept override { return --m_refs; }
    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) noexcept override {
        if (pTime == nullptr) return E_POINTER;
        *pTime = Now();
        return S_OK;
    }
    STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) noexcept override {
        return E_NOTIMPL;
    }
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE,
                                DWORD_PTR*) noexcept override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Unadvise(DWORD_PTR) noexcept override { return E_NOTIMPL; }

  private:
    int64_t m_offset;
    std::atomic<ULONG> m_refs{1};
};

// The camera connected straight to the sink, without a graph, so that the test drives every
// state change, start time and clock itself.
class DirectPair {
  public:
    HRESULT Build(LONG width, LONG height, REFERENCE_TIME interval, IReferenceClock* clock) {
        HRESULT hr = CreateCamera(m_camera.put());
        if (FAILED(hr)) return hr;
        if (FAILED(hr = OutputPin(m_camera.get(), m_pin.put()))) return hr;
        if (FAILED(hr = SetFormat(m_pin.get(), width, height, interval))) return hr;
        m_sink = new SinkFilter(4096, false);
        if (FAILED(hr = m_pin->Connect(m_sink->Pin(), nullptr))) return hr;
        return SetClock(clock);
    }
    ~DirectPair() {
        if (m_sink == nullptr) return;
        Stop();
        if (m_pin) m_pin->Disconnect();
        m_sink->Pin()->Disconnect();
        m_sink->Release();
    }
    HRESULT SetClock(IReferenceClock* clock) {
        const HRESULT hr = m_sink->SetSyncSource(clock);
        return FAILED(hr) ? hr : m_camera->SetSyncSource(clock);
    }
    // Downstream first, as a graph does.
    HRESULT Run(REFERENCE_TIME tStart) {
        const HRESULT hr = m_sink->Run(tStart);
        return FAILED(hr) ? hr : m_camera->Run(tStart);
    }
    HRESULT Pause() {
        const HRESULT hr = m_sink->Pause();
        return FAILED(hr) ? hr : m_camera->Pause();
    }
    HRESULT Stop() {
        const HRESULT hr = m_sink->Stop();  // releases a Receive that holds a sample
        return FAILED(hr) ? hr : m_camera->Stop();
    }
    long Dropped() {
        qz::ComPtr<IAMDroppedFrames> dropped;
        long n = -1;
        if (SUCCEEDED(m_pin->QueryInterface(IID_IAMDroppedFrames, dropped.put_void()))) {
            dropped->GetNumDropped(&n);
        }
        return n;
    }

    qz::ComPtr<IBaseFilter> m_camera;
    qz::ComPtr<IPin> m_pin;
    SinkFilter* m_sink = nullptr;  // one reference, ours
};

class LiveSource : public ::testing::Test {
  protected:
    qz::ComApartment m_com{COINIT_MULTITHREADED};
};

constexpr REFERENCE_TIME k30fps = 333333;
constexpr double kIntervalMs = 33.3333;

size_t ArrivedBetween(const std::vector<Received>& records, int64_t from, int64_t to) {
    return size_t(std::count_if(records.begin(), records.end(), [&](const Received& r) {
        return r.arrivalTicks >= from && r.arrivalTicks < to;
    }));
}

// The downstream holds one sample for 5 s at 30 fps. A live source drops what it could not
// deliver: the next 10 s bring 30 samples a second, not a catch-up at twice the rate, and every
// sample's start time stays within an interval of the stream time (the graph clock's time minus
// the run's start) at which it arrives; the first sample after the gap carries the
// discontinuity flag, and the dropped frames are counted.
TEST_F(LiveSource, AfterAStallTheRateAndTheTimesHold) {
    ASSERT_EQ(m_com.hr(), S_OK);
    Watchdog watchdog(90000);
    TestClock clock(int64_t(5000000000));  // a graph clock is far from 0
    DirectPair p;
    ASSERT_EQ(p.Build(640, 480, k30fps, &clock), S_OK);
    InProcessWriter writer(10);
    ASSERT_TRUE(writer.Start());
    const REFERENCE_TIME tStart = clock.Now() + 10 * kTicksPerMs;
    ASSERT_EQ(p.Run(tStart), S_OK);
    Sleep(2000);
    p.m_sink->StallNext(5000);
    for (int i = 0; i < 1000 && p.m_sink->StallEnd() == 0; ++i) Sleep(10);
    const int64_t stallEnd = p.m_sink->StallEnd();
    ASSERT_NE(stallEnd, 0) << "the stall never ended";
    Sleep(10300);
    const long dropped = p.Dropped();
    ASSERT_EQ(p.Stop(), S_OK);
    writer.Stop();

    const std::vector<Received> records = p.m_sink->Records();
    const size_t after = ArrivedBetween(records, stallEnd, stallEnd + 10000 * kTicksPerMs);
    double worstBehindMs = 0, worstAheadMs = 0;
    const Received* firstAfter = nullptr;
    for (const Received& r : records) {
        ASSERT_EQ(r.timeResult, S_OK);
        const double behindMs = double(r.clockTicks - tStart - r.start) / kTicksPerMs;
        worstBehindMs = std::max(worstBehindMs, behindMs);
        worstAheadMs = std::max(worstAheadMs, -behindMs);
        if (firstAfter == nullptr && r.arrivalTicks >= stallEnd) firstAfter = &r;
    }
    const double rate = double(after) / 10.0;
    std::printf(
        "after a 5 s stall at 30 fps: %.1f samples/s over the next 10 s, sample start times at "
        "most %.1f ms behind the stream time (ahead at most %.1f ms), %ld frames dropped\n",
        rate, worstBehindMs, worstAheadMs, dropped);
    EXPECT_NEAR(rate, 30.0, 30.0 * 0.05);
    // Within an interval by construction; the margin is the time from the read to the sink.
    EXPECT_LT(worstBehindMs, kIntervalMs + 50.0);
    EXPECT_LE(worstAheadMs, 1.0) << "a start time is never in the stream's future";
    ASSERT_NE(firstAfter, nullptr);
    EXPECT_TRUE(firstAfter->discontinuity) << "the sample after the gap flags it";
    EXPECT_NEAR(double(dropped), 150.0, 15.0);
}

// Paused for 10 s, against a sink that at the end blocks in Paused as a renderer cueing its first
// sample does: the camera answers VFW_S_CANT_CUE and delivers nothing; after the Run it delivers
// at its rate at once, with no catch-up. Without a clock, so the times count from the runs.
TEST_F(LiveSource, PausedDeliversNothingAndTheRunResumesAtTheRate) {
    ASSERT_EQ(m_com.hr(), S_OK);
    Watchdog watchdog(90000);
    DirectPair p;
    ASSERT_EQ(p.Build(640, 480, k30fps, nullptr), S_OK);
    InProcessWriter writer(10);
    ASSERT_TRUE(writer.Start());
    ASSERT_EQ(p.Run(0), S_OK);
    Sleep(2000);
    const int64_t pausedAt = NowTicks();
    ASSERT_EQ(p.Pause(), S_OK);
    FILTER_STATE state = State_Stopped;
    EXPECT_EQ(p.m_camera->GetState(0, &state), VFW_S_CANT_CUE);
    EXPECT_EQ(state, State_Paused);
    // A sink that takes whatever comes sees anything delivered while paused; one that blocks, for
    // the last second, holds up a camera whose due times went on.
    Sleep(9000);
    p.m_sink->BlockWhilePaused(true);
    Sleep(1000);
    const int64_t ranAt = NowTicks();
    ASSERT_EQ(p.Run(0), S_OK);
    EXPECT_EQ(p.m_camera->GetState(0, &state), S_OK);
    Sleep(1500);
    ASSERT_EQ(p.Stop(), S_OK);
    writer.Stop();

    const std::vector<Received> records = p.m_sink->Records();
    // A sample already on its way when the pause began may still arrive just after it.
    const size_t paused = ArrivedBetween(records, pausedAt + 100 * kTicksPerMs, ranAt);
    const size_t firstSecond = ArrivedBetween(records, ranAt, ranAt + 1000 * kTicksPerMs);
    bool monotonic = true;
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i].start < records[i - 1].start) monotonic = false;
    }
    std::printf(
        "10 s pause: %zu samples delivered while paused, %zu in the first second after "
        "the Run\n",
        paused, firstSecond);
    EXPECT_EQ(paused, 0u);
    EXPECT_NEAR(double(firstSecond), 30.0, 30.0 * 0.05);
    EXPECT_TRUE(monotonic) << "the stream time went on from the pause";
}

// Start times never go backwards within a session: across Pause and Run, a new clock given
// while running (hours away from the old one), and a Run whose start time would put the stream
// time back to 0. A Stop ends the session: the next one starts at its own stream time again.
TEST_F(LiveSource, SampleTimesNeverGoBackAcrossPausesRunsAndAClockChange) {
    ASSERT_EQ(m_com.hr(), S_OK);
    Watchdog watchdog(90000);
    TestClock a(int64_t(1000000000)), b(int64_t(72000000000));
    DirectPair p;
    ASSERT_EQ(p.Build(320, 240, k30fps, &a), S_OK);
    InProcessWriter writer(10);
    ASSERT_TRUE(writer.Start());
    REFERENCE_TIME tStart = a.Now();
    ASSERT_EQ(p.Run(tStart), S_OK);
    Sleep(700);
    const int64_t pausedAt = a.Now();
    ASSERT_EQ(p.Pause(), S_OK);
    Sleep(400);
    tStart += a.Now() - pausedAt;  // as a graph resumes: the stream time goes on
    ASSERT_EQ(p.Run(tStart), S_OK);
    Sleep(700);
    ASSERT_EQ(p.SetClock(&b), S_OK);
    Sleep(700);
    ASSERT_EQ(p.Pause(), S_OK);
    Sleep(300);
    ASSERT_EQ(p.Run(b.Now()), S_OK);  // a start time that would take the stream back to 0
    Sleep(700);
    ASSERT_EQ(p.Stop(), S_OK);
    const int64_t stoppedAt = NowTicks();
    ASSERT_EQ(p.Pause(), S_OK);
    ASSERT_EQ(p.Run(b.Now() + 10 * kTicksPerMs), S_OK);
    Sleep(500);
    ASSERT_EQ(p.Stop(), S_OK);
    writer.Stop();

    const std::vector<Received> records = p.m_sink->Records();
    size_t firstSession = 0;  // the first sample of the second session
    while (firstSession < records.size() && records[firstSession].arrivalTicks < stoppedAt) {
        ++firstSession;
    }
    ASSERT_GT(firstSession, 60u);
    ASSERT_GT(records.size(), firstSession + 5);
    int backwards = 0;
    double longestGapMs = 0;
    for (size_t i = 1; i < records.size(); ++i) {
        if (i == firstSession) continue;  // the new session
        if (records[i].start < records[i - 1].start) ++backwards;
        longestGapMs =
            std::max(longestGapMs, double(records[i].start - records[i - 1].start) / kTicksPerMs);
    }
    std::printf(
        "%zu samples in two sessions: %d start times went backwards, the longest step "
        "between starts %.1f ms\n",
        records.size(), backwards, longestGapMs);
    EXPECT_EQ(backwards, 0);
    EXPECT_LT(longestGapMs, 400.0) << "no jump after the clock change";
    // Its stream time starts 10 ms after the Run: the first sample is in the slot before 0.
    EXPECT_GE(records[firstSession].start, -k30fps);
    EXPECT_LT(records[firstSession].start, 100 * kTicksPerMs) << "a new session starts at 0";
}

// No interval a client can set makes the camera burn a core: 0 (which keeps the current
// interval) and the shortest one it takes, 1 ms, at the largest size it offers, against a sink
// that does nothing. The process's CPU time over 3 s of streaming, as a share of one core.
TEST_F(LiveSource, NoIntervalMakesTheCameraBurnACore) {
    ASSERT_EQ(m_com.hr(), S_OK);
    Watchdog watchdog(60000);
    for (const REFERENCE_TIME interval : {REFERENCE_TIME(0), REFERENCE_TIME(10000)}) {
        SCOPED_TRACE(interval);
        DirectPair p;
        ASSERT_EQ(p.Build(1980, 1080, interval, nullptr), S_OK);
        InProcessWriter writer(100, 1920, 1080);  // a whole picture to scale in every sample
        ASSERT_TRUE(writer.Start());
        ASSERT_EQ(p.Run(0), S_OK);
        Sleep(300);
        const auto cpu = [] {
            FILETIME created, exited, kernel, user;
            GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
            const auto ticks = [](FILETIME t) {
                return int64_t(t.dwHighDateTime) << 32 | int64_t(t.dwLowDateTime);
            };
            return ticks(kernel) + ticks(user);
        };
        const size_t samplesBefore = p.m_sink->Records().size();
        const int64_t cpuBefore = cpu(), wallBefore = NowTicks();
        Sleep(3000);
        const double share = double(cpu() - cpuBefore) / double(NowTicks() - wallBefore);
        const double rate = double(p.m_sink->Records().size() - samplesBefore) / 3.0;
        ASSERT_EQ(p.Stop(), S_OK);
        writer.Stop();
        std::printf("interval %lld at 1980 x 1080: %.0f samples/s, %.0f %% of a core\n",
                    (long long)interval, rate, share * 100.0);
        EXPECT_LT(share, 0.6) << "the camera's own work takes at most half of the time";
    }
}

// The usage counter's key, there for the test so that every cycle also takes the counter's
// mutex; put back as it was found.
class CounterKey {
  public:
    CounterKey() {
        HKEY key = nullptr;
        m_hadVendor = RegOpenKeyExW(HKEY_CURRENT_USER, kVendor, 0, KEY_READ, &key) == ERROR_SUCCESS;
        if (key != nullptr) RegCloseKey(key);
        key = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, kCounter, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr);
        if (key != nullptr) RegCloseKey(key);
    }
    ~CounterKey() {
        if (!m_hadVendor) RegDeleteTreeW(HKEY_CURRENT_USER, kVendor);
    }
    CounterKey(const CounterKey&) = delete;
    CounterKey& operator=(const CounterKey&) = delete;

    static DWORD Value() {
        DWORD data = 0, bytes = sizeof data;
        RegGetValueW(HKEY_CURRENT_USER, kCounter, L"CameraStartup", RRF_RT_REG_DWORD, nullptr,
                     &data, &bytes);
        return data;
    }

  private:
    static constexpr wchar_t kVendor[] = L"software\\VANTORIX";
    static constexpr wchar_t kCounter[] = L"software\\VANTORIX\\OrvenakJimaku";
    bool m_hadVendor = false;
};

// Create, connect, run, stop, disconnect and release, many times: no handle of the camera, its
// pin, its streaming thread, its channel or the usage counter's mutex stays behind. Without a
// graph, so that only our objects and the sink are involved.
TEST_F(DirectSinkOnce, NoHandleStaysBehindPerCycle) {
    ASSERT_EQ(m_com.hr(), S_OK);
    CounterKey counterKey;
    const auto cycle = []() {
        qz::ComPtr<IBaseFilter> camera;
        ASSERT_EQ(CreateCamera(camera.put()), S_OK);
        qz::ComPtr<IPin> pin;
        ASSERT_EQ(OutputPin(camera.get(), pin.put()), S_OK);
        ASSERT_EQ(SetFormat(pin.get(), 64, 48, 333333), S_OK);
        SinkFilter* sink = new SinkFilter(16, false);
        ASSERT_EQ(pin->Connect(sink->Pin(), nullptr), S_OK);
        ASSERT_EQ(sink->Pause(), S_OK);
        ASSERT_EQ(camera->Pause(), S_OK);
        ASSERT_EQ(sink->Run(0), S_OK);
        ASSERT_EQ(camera->Run(0), S_OK);
        for (int i = 0; i < 200 && sink->Records().size() < 2; ++i) Sleep(5);
        EXPECT_GE(sink->Records().size(), 2u);
        ASSERT_EQ(sink->Stop(), S_OK);
        ASSERT_EQ(camera->Stop(), S_OK);
        ASSERT_EQ(pin->Disconnect(), S_OK);
        ASSERT_EQ(sink->Pin()->Disconnect(), S_OK);
        sink->Release();
    };
    // The first cycles load what the system keeps for the process (the module, COM's and the
    // kernel objects' own handles).
    for (int i = 0; i < 3; ++i) cycle();
    const int before = CountHandles();
    const DWORD counterBefore = CounterKey::Value();
    constexpr int kCycles = 50;
    for (int i = 0; i < kCycles; ++i) {
        cycle();
        if (HasFatalFailure()) return;
    }
    const int after = CountHandles();
    std::printf("%d cycles: %d handles before, %d after (%.2f per cycle)\n", kCycles, before, after,
                double(after - before) / kCycles);
    EXPECT_EQ(after, before);
    EXPECT_EQ(CounterKey::Value(), counterBefore) << "each camera counted itself in and out";
}

}  // namespace
}  // namespace qz_test
