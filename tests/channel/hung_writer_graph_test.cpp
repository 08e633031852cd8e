// The real QZCapture.dll in Wine's filter graph while the writer, a second process, hangs with the
// mutex "QZOrvenak_Read" held: the camera is created within its bound, samples keep coming, Stop
// returns promptly, and once the writer lets go its next frame arrives. The figures are printed.
// Arguments: the path of QZCapture.dll, then the path of qz_test_writer.exe (last).
//
// A watchdog ends the program if a step hangs: what this guards against is a hang, and a hang
// must fail the test rather than wait for ctest's time-out.
#include <dshow.h>
#include <qedit.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "channel/frame_layout.h"
#include "filter/capture_source.h"
#include "tests/channel/hung_writer.h"
#include "tests/support/graph.h"
#include "tests/support/owners.h"
#include "tests/support/test_writer.h"
#include "tools/test_writer/writer_channel.h"

// mingw-w64 10's qedit.h declares the interfaces but not these two classes; libstrmiids has them.
extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

namespace {

using qz_test::FindPin;
using qz_test::HungWriter;
using qz_test::Stopwatch;

constexpr DWORD kWriterBoundMs = 30000;
constexpr int kWidth = 1980;
constexpr int kHeight = 1080;
constexpr int kStride = kWidth * 3;

// Generous against a loaded 2-core machine under Wine; without the bounds these steps take as
// long as the writer holds the mutex (30 s here).
constexpr double kCreationBoundMs = 5000;
constexpr double kStopBoundMs = 2000;

// The first argument, a Unix path as ctest gives it, as the Z:\ path through which Wine reaches it.
std::wstring DllPath() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring path;
    if (argv != nullptr && argc > 2) path = argv[1];
    LocalFree(argv);
    if (!path.empty() && path[0] == L'/') {
        for (auto& ch : path) {
            if (ch == L'/') ch = L'\\';
        }
        path = L"Z:" + path;
    }
    return path;
}

// Ends the process when a step outlives its bound, naming the step.
class Watchdog {
  public:
    Watchdog() : m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        m_thread = std::thread([this] {
            while (WaitForSingleObject(m_done.get(), m_boundMs.load()) == WAIT_TIMEOUT) {
                if (m_stepStart.load() + m_boundMs.load() <= GetTickCount64()) {
                    std::printf("watchdog: \"%s\" hangs; ending the test\n", m_step.load());
                    std::fflush(stdout);
                    TerminateProcess(GetCurrentProcess(), 3);
                }
            }
        });
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        SetEvent(m_done.get());
        m_thread.join();
    }
    void Step(const char* step, DWORD boundMs = 60000) {
        m_step = step;
        m_boundMs = boundMs;
        m_stepStart = GetTickCount64();
    }

  private:
    qz_test::Handle m_done;
    std::atomic<const char*> m_step{"start"};
    std::atomic<DWORD> m_boundMs{60000};
    std::atomic<ULONGLONG> m_stepStart{GetTickCount64()};
    std::thread m_thread;
};

// Counts the samples and what their middle row shows: the 64 x 48 test frame letterboxed into
// 1980 x 1080 covers the centre and leaves the left edge black; a full-size frame covers both.
class SampleWatch : public ISampleGrabberCB {
  public:
    void Reset() {
        m_samples = 0;
        m_centre = 0;
        m_leftEdge = 0;
    }
    long samples() const { return m_samples; }
    long centre() const { return m_centre; }
    long leftEdge() const { return m_leftEdge; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return qz_test::QueryStackObject<ISampleGrabberCB>(this, IID_ISampleGrabberCB, riid, ppv);
    }
    // Lives on the test's stack, longer than the graph.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SampleCB(double, IMediaSample* sample) override {
        BYTE* p = nullptr;
        if (SUCCEEDED(sample->GetPointer(&p)) &&
            sample->GetActualDataLength() == kStride * kHeight) {
            const BYTE* row = p + size_t(kHeight / 2) * kStride;
            if (AnyLit(row + 900 * 3, 180 * 3)) ++m_centre;
            if (AnyLit(row, 200 * 3)) ++m_leftEdge;
        }
        ++m_samples;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE*, long) override { return S_OK; }

  private:
    static bool AnyLit(const BYTE* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (bytes[i] != 0) return true;
        }
        return false;
    }

    std::atomic<long> m_samples{0};
    std::atomic<long> m_centre{0};
    std::atomic<long> m_leftEdge{0};
};

// Waits until `done()` holds, at most `boundMs`.
template <class Done>
bool WaitUntil(Done&& done, DWORD boundMs) {
    const ULONGLONG end = GetTickCount64() + boundMs;
    while (!done()) {
        if (GetTickCount64() > end) return false;
        Sleep(10);
    }
    return true;
}

// The length field of the named section, as a third party reads it (without the mutex).
uint32_t SectionLength() {
    qz_test::Handle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, qz::kSectionName));
    if (!mapping) return 0;
    const void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 8);
    if (view == nullptr) return 0;
    const uint32_t length = static_cast<const qz::FrameSection*>(view)->length;
    UnmapViewOfFile(view);
    return length;
}

class HungWriterGraph : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(m_com.hr(), S_OK);
        ASSERT_FALSE(qz_test::WriterPath().empty()) << "pass the DLL's and the writer's paths";
        m_module = LoadLibraryW(DllPath().c_str());
        ASSERT_NE(m_module, nullptr) << "cannot load QZCapture.dll, error " << GetLastError();
        using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        const auto get = reinterpret_cast<GetClassObject>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(CLSID_LingavoxCapture, IID_IClassFactory, m_factory.put_void()), S_OK);
    }
    void TearDown() override {
        // Everything that may hold the camera goes before the module.
        m_control.reset();
        m_graph.reset();
        m_camera.reset();
        m_factory.reset();
        if (m_module != nullptr) FreeLibrary(m_module);
    }

    // Creates the camera, timed; connects it to a Sample Grabber and a Null Renderer in a graph
    // without a clock, so that samples come as fast as the camera makes them.
    void BuildGraph(double* creationMs) {
        m_watchdog.Step("creating the camera");
        const Stopwatch creation;
        const HRESULT hr = m_factory->CreateInstance(nullptr, IID_IBaseFilter, m_camera.put_void());
        *creationMs = creation.Ms();
        ASSERT_EQ(hr, S_OK);

        m_watchdog.Step("building the graph");
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, m_graph.put_void()),
                  S_OK);
        qz::ComPtr<IBaseFilter> grabberFilter, nullRenderer;
        ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, grabberFilter.put_void()),
                  S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, nullRenderer.put_void()),
                  S_OK);
        qz::ComPtr<ISampleGrabber> grabber;
        ASSERT_EQ(grabberFilter->QueryInterface(IID_ISampleGrabber, grabber.put_void()), S_OK);
        AM_MEDIA_TYPE wanted{};
        wanted.majortype = MEDIATYPE_Video;
        wanted.subtype = MEDIASUBTYPE_RGB24;
        ASSERT_EQ(grabber->SetMediaType(&wanted), S_OK);
        ASSERT_EQ(grabber->SetCallback(&m_watch, 0), S_OK);
        ASSERT_EQ(m_graph->AddFilter(m_camera.get(), L"Camera"), S_OK);
        ASSERT_EQ(m_graph->AddFilter(grabberFilter.get(), L"Grabber"), S_OK);
        ASSERT_EQ(m_graph->AddFilter(nullRenderer.get(), L"Null"), S_OK);
        qz::ComPtr<IPin> out, grabberIn, grabberOut, nullIn;
        FindPin(m_camera.get(), PINDIR_OUTPUT, out.put());
        FindPin(grabberFilter.get(), PINDIR_INPUT, grabberIn.put());
        FindPin(grabberFilter.get(), PINDIR_OUTPUT, grabberOut.put());
        FindPin(nullRenderer.get(), PINDIR_INPUT, nullIn.put());
        ASSERT_TRUE(out && grabberIn && grabberOut && nullIn);
        ASSERT_EQ(m_graph->ConnectDirect(out.get(), grabberIn.get(), nullptr), S_OK);
        ASSERT_EQ(m_graph->ConnectDirect(grabberOut.get(), nullIn.get(), nullptr), S_OK);
        qz::ComPtr<IMediaFilter> graphFilter;
        ASSERT_EQ(m_graph->QueryInterface(IID_IMediaFilter, graphFilter.put_void()), S_OK);
        ASSERT_EQ(graphFilter->SetSyncSource(nullptr), S_OK);
        ASSERT_EQ(m_graph->QueryInterface(IID_IMediaControl, m_control.put_void()), S_OK);
    }

    void Run() {
        m_watchdog.Step("running the graph");
        m_watch.Reset();
        ASSERT_TRUE(SUCCEEDED(m_control->Run()));
        ASSERT_EQ(qz_test::WaitForGraphState(m_control.get(), State_Running), S_OK);
    }

    // Stop, timed.
    double Stop() {
        m_watchdog.Step("stopping the graph", 20000);
        const Stopwatch stop;
        const HRESULT hr = m_control->Stop();
        const double ms = stop.Ms();
        EXPECT_TRUE(SUCCEEDED(hr));
        EXPECT_EQ(qz_test::WaitForGraphState(m_control.get(), State_Stopped), S_OK);
        return ms;
    }

    // Samples that arrive in each of two one-second windows, printed with the rate.
    void ExpectSamplesKeepComing(const char* what, long* lit) {
        m_watchdog.Step("counting samples");
        const long start = m_watch.samples();
        const long litStart = m_watch.centre();
        Sleep(1000);
        const long half = m_watch.samples();
        Sleep(1000);
        const long end = m_watch.samples();
        *lit = m_watch.centre() - litStart;
        std::printf(
            "%s: %ld + %ld samples in two seconds (%.1f per second), %ld with the picture\n", what,
            half - start, end - half, (end - start) / 2.0, *lit);
        // Without the bounded wait no sample comes at all, and with waits that did not fit in one
        // interval the stream fell to 6 a second; half the rate of 15 is a margin that a loaded
        // machine keeps.
        EXPECT_GE(half - start, 1) << "in the first second";
        EXPECT_GE(end - half, 1) << "in the second second";
        EXPECT_GE(end - start, 15) << "the stream fell below half its rate";
    }

    qz::ComApartment m_com{COINIT_MULTITHREADED};
    Watchdog m_watchdog;
    HMODULE m_module = nullptr;
    qz::ComPtr<IClassFactory> m_factory;
    SampleWatch m_watch;  // outlives the graph
    qz::ComPtr<IBaseFilter> m_camera;
    qz::ComPtr<IGraphBuilder> m_graph;
    qz::ComPtr<IMediaControl> m_control;
};

// Regression: a writer that kept the mutex made the camera's creation and Stop wait as long as it
// did, and no sample came in the meantime.
TEST_F(HungWriterGraph, WriterHungBeforeTheCameraIsCreated) {
    qz::WriterChannel keeper;  // keeps the channel's objects between the writer processes
    ASSERT_EQ(keeper.Open(), S_OK);
    ASSERT_EQ(keeper.WritePattern(8, 8, 5, 1), S_OK);
    HungWriter writer;
    ASSERT_TRUE(writer.Holding());

    double creationMs = 0;
    ASSERT_NO_FATAL_FAILURE(BuildGraph(&creationMs));
    std::printf("creation with the mutex held: %.0f ms\n", creationMs);
    EXPECT_LT(creationMs, kCreationBoundMs);

    ASSERT_NO_FATAL_FAILURE(Run());
    long lit = 0;
    ExpectSamplesKeepComing("mutex held since creation", &lit);
    EXPECT_EQ(lit, 0) << "only black before the camera could read";
    const double stopMs = Stop();
    std::printf("stop with the mutex held: %.1f ms\n", stopMs);
    EXPECT_LT(stopMs, kStopBoundMs);

    // Once the writer lets go the camera re-initialises the section, then shows the next frame.
    ASSERT_NO_FATAL_FAILURE(Run());
    m_watchdog.Step("the writer lets go");
    ASSERT_EQ(writer.Release(), 0u);
    EXPECT_TRUE(WaitUntil([] { return SectionLength() == qz::kInitialLength; }, 10000))
        << "the owed initialisation did not happen";
    const long before = m_watch.centre();
    ASSERT_EQ(qz_test::RunWriter(L"write --size 64x48 --seed 5 --stamp 100000", kWriterBoundMs),
              0u);
    const Stopwatch arrival;
    EXPECT_TRUE(WaitUntil([&] { return m_watch.centre() > before; }, 10000))
        << "the writer's frame did not arrive";
    std::printf("the writer's next frame arrived %.0f ms after it was written\n", arrival.Ms());
    Stop();
}

// Regression: a writer that hung mid-stream stopped delivery, and Stop waited for the writer.
TEST_F(HungWriterGraph, WriterHangsWhileTheCameraStreams) {
    double creationMs = 0;
    ASSERT_NO_FATAL_FAILURE(BuildGraph(&creationMs));
    std::printf("creation with the mutex free: %.0f ms\n", creationMs);
    ASSERT_NO_FATAL_FAILURE(Run());
    ASSERT_EQ(qz_test::RunWriter(L"write --size 64x48 --seed 5 --stamp 100000", kWriterBoundMs),
              0u);
    m_watchdog.Step("the first frame");
    ASSERT_TRUE(WaitUntil([&] { return m_watch.centre() > 0; }, 10000));
    std::printf("stop with the mutex free: %.1f ms\n", Stop());
    ASSERT_NO_FATAL_FAILURE(Run());

    {
        // The writer's next frame is signalled, then the writer hangs before the camera gets to
        // it: the camera keeps showing the frame it has.
        qz::WriterChannel channel;
        ASSERT_EQ(channel.Open(), S_OK);
        HungWriter writer;
        ASSERT_TRUE(writer.Holding());
        ASSERT_TRUE(channel.Signal());
        long lit = 0;
        ExpectSamplesKeepComing("mutex held while streaming", &lit);
        EXPECT_EQ(m_watch.leftEdge(), 0);
        const double stopMs = Stop();
        std::printf("stop with the mutex held: %.1f ms\n", stopMs);
        EXPECT_LT(stopMs, kStopBoundMs);

        ASSERT_NO_FATAL_FAILURE(Run());
        m_watchdog.Step("the last good frame while the writer hangs");
        EXPECT_TRUE(WaitUntil([&] { return m_watch.centre() >= 2; }, 10000));
        EXPECT_EQ(m_watch.samples(), m_watch.centre()) << "the last good frame, every time";
        m_watchdog.Step("the writer lets go");
        ASSERT_EQ(writer.Release(), 0u);
    }
    // A full-size frame lights the left edge too.
    ASSERT_EQ(qz_test::RunWriter(L"write --size 1980x1080 --seed 6 --stamp 200000", kWriterBoundMs),
              0u);
    m_watchdog.Step("the writer's next frame");
    EXPECT_TRUE(WaitUntil([&] { return m_watch.leftEdge() > 0; }, 10000))
        << "the writer's frame did not arrive";
    Stop();
}

// Regression: an event squatting the section's name made the camera's creation fail
// (E_UNEXPECTED). The camera is created, streams black while the name is taken, and shows the
// writer's frames about a second after the squatter goes.
TEST_F(HungWriterGraph, SquattedNameGivesABlackCameraThatRecovers) {
    qz_test::Handle squatter(CreateEventW(nullptr, FALSE, FALSE, qz::kSectionName));
    ASSERT_TRUE(squatter);
    double creationMs = 0;
    ASSERT_NO_FATAL_FAILURE(BuildGraph(&creationMs));
    std::printf("creation with the section's name squatted: %.0f ms\n", creationMs);
    EXPECT_LT(creationMs, kCreationBoundMs);
    ASSERT_NO_FATAL_FAILURE(Run());
    long lit = 0;
    ExpectSamplesKeepComing("section's name squatted", &lit);
    EXPECT_EQ(lit, 0) << "only black while the name is taken";

    m_watchdog.Step("the squatter goes");
    squatter.reset();
    const Stopwatch sinceGone;
    qz_test::Handle writer =
        qz_test::StartWriter(L"serve --size 64x48 --seed 5 --interval 33 --duration 6");
    ASSERT_TRUE(writer);
    EXPECT_TRUE(WaitUntil([&] { return m_watch.centre() > 0; }, 5000))
        << "the camera did not recover";
    std::printf("the writer's frames show %.0f ms after the squatter went\n", sinceGone.Ms());
    Stop();
    EXPECT_EQ(qz_test::WaitWriter(writer, kWriterBoundMs), 0u);
}

}  // namespace
