// Wine's real filter graph around the test source: graph manager, capture graph builder,
// Sample Grabber with a callback that checks every sample, and Null Renderer.
#pragma once

#include <dshow.h>
#include <qedit.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <vector>

#include "tests/dshow_base/test_source.h"

extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

namespace qz_test {

// Called on the test source's streaming thread for every sample that reaches the grabber.
class GrabberCallback : public ISampleGrabberCB {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SampleCB(double time, IMediaSample* pSample) override;
    HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    void ExpectNewRun() { m_sequence.ExpectNewRun(); }

    std::atomic<LONG> received{0};
    std::atomic<int> badSamples{0};  // contents, times or order not as a fresh run makes them
    std::atomic<DWORD> sleepMs{0};   // makes the downstream slow
    // Run on every sample when set; set and cleared only while the graph is stopped.
    std::function<void()> onSample;

  private:
    SampleSequence m_sequence;
};

class GraphRig {
  public:
    GraphRig();
    ~GraphRig();

    // Everything created and connected; false with a message added to the test otherwise.
    bool Build();
    // Connects the source through the capture graph builder (PIN_CATEGORY_CAPTURE).
    HRESULT Render();
    // Undoes Render: disconnects the source's pin and whatever the builder put behind it.
    HRESULT Unrender();
    // Run/Pause/Stop through IMediaControl and wait (bounded) until the graph is there.
    HRESULT Run();
    HRESULT Pause();
    HRESULT Stop();
    // Events read from IMediaEvent until `until` is seen or boundMs pass.
    std::vector<long> EventsUntil(long until, DWORD boundMs, LONG_PTR* untilParam1);

    TestSource* source = nullptr;  // one reference
    TestStream* stream = nullptr;
    IGraphBuilder* graph = nullptr;
    IMediaControl* control = nullptr;
    IMediaEvent* events = nullptr;
    ICaptureGraphBuilder2* builder = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;
    IBaseFilter* renderer = nullptr;
    GrabberCallback callback;

  private:
    HRESULT WaitForState(OAFilterState state);
};

}  // namespace qz_test
