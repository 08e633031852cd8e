// The pin in a real DirectShow graph under Wine: a plain CSource holding the pin with the real
// frame reader, the test writer as the other process, Wine's filter graph with a Sample Grabber
// and a Null Renderer downstream. A frame from the writer must arrive letterboxed and converted.
#include <dshow.h>
#include <qedit.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "channel/event_receiver.h"
#include "dshow_base/filter.h"
#include "filter/capture_stream.h"
#include "tests/filter/cross_build.h"
#include "tests/support/graph.h"
#include "tests/support/owners.h"
#include "tests/support/test_writer.h"
#include "tools/test_writer/pattern.h"

// mingw-w64 10's qedit.h declares the interfaces but not these two classes; libstrmiids has them.
extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

namespace qz_test {

using namespace qz;
namespace {

constexpr DWORD kWaitMs = 20000;

// {6C1F0B7E-3D41-4E8A-A7B2-95C3E1D40F62}
constexpr CLSID kGraphSourceClsid = {
    0x6c1f0b7e, 0x3d41, 0x4e8a, {0xa7, 0xb2, 0x95, 0xc3, 0xe1, 0xd4, 0x0f, 0x62}};

DWORD RunWriter(const std::wstring& args) {
    return qz_test::RunWriter(args, kWaitMs);
}

// Keeps a copy of the first sample that arrives after Arm().
class FirstSample : public ISampleGrabberCB {
  public:
    FirstSample() : m_arrived(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    void Arm() {
        ResetEvent(m_arrived.get());
        m_armed = true;
    }
    bool Wait() { return WaitForSingleObject(m_arrived.get(), kWaitMs) == WAIT_OBJECT_0; }

    std::vector<BYTE> m_bytes;
    REFERENCE_TIME m_start = -1, m_end = -1;
    HRESULT m_timeHr = E_FAIL;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return QueryStackObject<ISampleGrabberCB>(this, IID_ISampleGrabberCB, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SampleCB(double, IMediaSample* sample) override {
        if (!m_armed.exchange(false)) return S_OK;
        BYTE* p = nullptr;
        if (SUCCEEDED(sample->GetPointer(&p))) {
            m_bytes.assign(p, p + sample->GetActualDataLength());
        }
        m_timeHr = sample->GetTime(&m_start, &m_end);
        SetEvent(m_arrived.get());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE*, long) override { return S_OK; }

  private:
    Handle m_arrived;
    std::atomic<bool> m_armed{false};
};

// A plain CSource that tells its pin about the stream's state as the camera filter does: the pin
// delivers only while running, with times from the run.
class GraphSource : public CSource {
  public:
    GraphSource() : CSource(L"Test source", nullptr, kGraphSourceClsid) {}
    CaptureSource::CaptureStream* Stream() {
        return static_cast<CaptureSource::CaptureStream*>(PinAt(0));
    }
    HRESULT STDMETHODCALLTYPE Pause() noexcept override {
        CStateChangeLock change(this);
        if (m_State == State_Stopped) Stream()->BeginSession();
        if (m_State == State_Running) Stream()->PauseStream();
        return CSource::Pause();
    }
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) noexcept override {
        CStateChangeLock change(this);
        const bool wasRunning = m_State == State_Running;
        const HRESULT hr = CSource::Run(tStart);
        if (SUCCEEDED(hr) && !wasRunning) Stream()->RunStream(tStart, m_pClock.get());
        return hr;
    }
    // A live source: the graph must not wait for the renderer to cue a sample in Paused.
    HRESULT STDMETHODCALLTYPE GetState(DWORD ms, FILTER_STATE* state) noexcept override {
        const HRESULT hr = CSource::GetState(ms, state);
        return hr == S_OK && *state == State_Paused ? VFW_S_CANT_CUE : hr;
    }
};

class PinGraphTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(m_com.hr()));
        m_objects = CBaseObject::ObjectsActive();
        m_source = new GraphSource();
        m_source->NonDelegatingAddRef();
        HRESULT hr = S_OK;
        m_pin = new CaptureSource::CaptureStream(L"Stream", &hr, m_source, L"Output");
        ASSERT_EQ(hr, S_OK);
        EventReceiver* reader = new EventReceiver();
        ASSERT_EQ(reader->OpenChannel(), S_OK);  // the section now holds the 1 x 1 black frame
        m_pin->SetReader(qz::ReceiverPtr(reader));
    }
    void TearDown() override {
        m_source->NonDelegatingRelease();
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_objects);
    }

    qz::ComApartment m_com{COINIT_MULTITHREADED};
    GraphSource* m_source = nullptr;
    CaptureSource::CaptureStream* m_pin = nullptr;
    LONG m_objects = 0;
};

TEST_F(PinGraphTest, WritersFrameArrivesLetterboxedThroughAGraph) {
    qz::ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    qz::ComPtr<IBaseFilter> grabberFilter, nullRenderer;
    ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               grabberFilter.put_void()),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               nullRenderer.put_void()),
              S_OK);
    qz::ComPtr<ISampleGrabber> grabber;
    ASSERT_EQ(grabberFilter->QueryInterface(IID_ISampleGrabber, grabber.put_void()), S_OK);
    AM_MEDIA_TYPE wanted{};
    wanted.majortype = MEDIATYPE_Video;
    wanted.subtype = MEDIASUBTYPE_RGB24;
    ASSERT_EQ(grabber->SetMediaType(&wanted), S_OK);
    FirstSample first;
    ASSERT_EQ(grabber->SetCallback(&first, 0), S_OK);

    ASSERT_EQ(graph->AddFilter(static_cast<IBaseFilter*>(m_source), L"Camera"), S_OK);
    ASSERT_EQ(graph->AddFilter(grabberFilter.get(), L"Grabber"), S_OK);
    ASSERT_EQ(graph->AddFilter(nullRenderer.get(), L"Null"), S_OK);
    qz::ComPtr<IPin> grabberIn, grabberOut, nullIn;
    FindPin(grabberFilter.get(), PINDIR_INPUT, grabberIn.put());
    FindPin(grabberFilter.get(), PINDIR_OUTPUT, grabberOut.put());
    FindPin(nullRenderer.get(), PINDIR_INPUT, nullIn.put());
    ASSERT_TRUE(grabberIn.get() && grabberOut.get() && nullIn.get());
    ASSERT_EQ(graph->ConnectDirect(static_cast<IPin*>(m_pin), grabberIn.get(), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(grabberOut.get(), nullIn.get(), nullptr), S_OK);

    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(m_pin->ConnectionMediaType(&connected), S_OK);
    ASSERT_EQ(connected.cbFormat, 1128u);
    const BITMAPINFOHEADER bmi = reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader;
    FreeMediaType(connected);
    EXPECT_EQ(bmi.biWidth, 1980);
    EXPECT_EQ(bmi.biHeight, 1080);

    // Samples as fast as they are taken, not paced by their times.
    qz::ComPtr<IMediaFilter> graphFilter;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaFilter, graphFilter.put_void()), S_OK);
    ASSERT_EQ(graphFilter->SetSyncSource(nullptr), S_OK);
    qz::ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.put_void()), S_OK);

    // 1. A 640 x 480 frame into 1980 x 1080: scale 2.25, horizontal offset 270, worked out by
    // hand here, with integers.
    ASSERT_EQ(RunWriter(L"write --size 640x480 --seed 7 --stamp 1000"), 0u);
    first.Arm();
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(first.Wait()) << "no sample arrived";
    ASSERT_TRUE(SUCCEEDED(control->Stop()));
    ASSERT_EQ(WaitForGraphState(control.get(), State_Stopped), S_OK);
    EXPECT_EQ(first.m_timeHr, S_OK);
    EXPECT_EQ(first.m_start, 0);
    EXPECT_EQ(first.m_end, 666666);
    ASSERT_EQ(first.m_bytes.size(), 6415200u);
    int bad = 0;
    for (int y = 0; y < 1080 && bad < 5; ++y) {
        for (int x = 0; x < 1980 && bad < 5; ++x) {
            const BYTE* got = &first.m_bytes[size_t(y) * 5940 + size_t(x) * 3];
            BYTE want[3] = {0, 0, 0};
            if (x >= 268 && x < 1710) {
                const uint32_t sx = x < 270 ? 0 : uint32_t(x - 270) * 4 / 9;
                const uint32_t sy = uint32_t(y) * 4 / 9;
                for (int c = 0; c < 3; ++c) want[c] = PatternByte(sx, sy, uint32_t(2 - c), 7);
            }
            if (std::memcmp(got, want, 3) != 0) {
                ADD_FAILURE() << "pixel " << x << ", " << y;
                ++bad;
            }
        }
    }

    // 2. A frame with fractional offsets, against the native build's digest; a new start of the
    // graph restarts the times.
    const CrossBuildCase& c = kCrossBuildCases[0];
    ASSERT_EQ(c.outW, 1980);
    ASSERT_EQ(RunWriter(L"write --size " + std::to_wstring(c.w) + L"x" + std::to_wstring(c.h) +
                        L" --seed " + std::to_wstring(c.seed) + L" --stamp 5000"),
              0u);
    first.Arm();
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(first.Wait()) << "no sample arrived after the restart";
    ASSERT_TRUE(SUCCEEDED(control->Stop()));
    ASSERT_EQ(WaitForGraphState(control.get(), State_Stopped), S_OK);
    EXPECT_EQ(first.m_start, 0);
    ASSERT_EQ(first.m_bytes.size(), 6415200u);
    EXPECT_EQ(Fnv1a64(first.m_bytes.data(), first.m_bytes.size()), c.digest);

    grabber->SetCallback(nullptr, 0);
    graph->RemoveFilter(static_cast<IBaseFilter*>(m_source));
}

}  // namespace
}  // namespace qz_test
