/*
 * Builds a real filter graph around the test source, with a sample grabber and a null renderer,
 * and drives it through its states. Build creates the filters and adds them, Render lets the
 * capture graph builder connect them, and Unrender takes the connections apart again. While the
 * graph runs, samples reach GrabberCallback, which checks and counts them. Build has to succeed
 * before any of the other operations, as they use its pointers without testing them.
 */
#include "tests/dshow_base/graph_rig.h"

#include <gtest/gtest.h>

#include "tests/support/graph.h"
#include "tests/support/owners.h"

namespace qz_test {

namespace {

// Takes the pointer by reference and nulls it, so releasing twice does no harm and members that
// Build never reached are skipped.
template <typename T>
void SafeRelease(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

}  // namespace

HRESULT STDMETHODCALLTYPE GrabberCallback::QueryInterface(REFIID riid, void** ppv) {
    return QueryStackObject<ISampleGrabberCB>(this, IID_ISampleGrabberCB, riid, ppv);
}

// Counts and checks the sample first, then sleeps if told to and calls the test's hook, all on the
// thread that delivers. The sleep therefore holds up the stream, and the hook sees counts that
// already include this sample.
HRESULT STDMETHODCALLTYPE GrabberCallback::SampleCB(double, IMediaSample* pSample) {
    received++;
    if (!m_sequence.Follows(pSample)) badSamples++;
    const DWORD ms = sleepMs.load();
    if (ms != 0) Sleep(ms);
    if (onSample) onSample();
    return S_OK;
}

GraphRig::GraphRig() = default;

GraphRig::~GraphRig() {
    // Streaming has to end before anything is taken down. The callback is withdrawn next, because
    // it is a member of this rig and must not be called once the rig is gone.
    if (control != nullptr) control->Stop();
    if (grabber != nullptr) grabber->SetCallback(nullptr, 0);
    SafeRelease(builder);
    SafeRelease(events);
    SafeRelease(control);
    SafeRelease(grabber);
    SafeRelease(grabberFilter);
    SafeRelease(renderer);
    SafeRelease(graph);  // removes and releases the filters it holds
    // The reference from TestSource::Create, separate from the one the graph held, so the source
    // outlives the graph.
    if (source != nullptr) static_cast<IBaseFilter*>(source)->Release();
}

// On failure it returns at once and leaves what it has made in the members, where the destructor
// cleans up. The EXPECTs name the component that could not be created.
bool GraphRig::Build() {
    source = TestSource::Create();
    stream = source->Stream();
    // Wine's Smart Tee, which the capture graph builder puts behind a capture pin, takes a
    // second buffer from its input's allocator inside Receive (seen in +quartz traces: a
    // GetBuffer on our allocator from SmartTeeFilterInput_Receive). With one buffer it waits for
    // ever on the buffer that it is holding, and so does the graph's Stop.
    stream->buffers = 2;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
    EXPECT_EQ(hr, S_OK) << "filter graph";
    if (FAILED(hr)) return false;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                          IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder));
    EXPECT_EQ(hr, S_OK) << "capture graph builder";
    if (FAILED(hr)) return false;
    builder->SetFiltergraph(graph);
    hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&grabberFilter));
    EXPECT_EQ(hr, S_OK) << "sample grabber";
    if (FAILED(hr)) return false;
    grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber));
    // Only the major type and subtype are given; the remaining fields stay zero and describe no
    // particular format.
    AM_MEDIA_TYPE want = {};
    want.majortype = MEDIATYPE_Video;
    want.subtype = MEDIASUBTYPE_RGB24;
    grabber->SetMediaType(&want);
    grabber->SetBufferSamples(FALSE);
    // The 0 selects SampleCB, which gets the media sample itself, where 1 would select BufferCB.
    grabber->SetCallback(&callback, 0);
    hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&renderer));
    EXPECT_EQ(hr, S_OK) << "null renderer";
    if (FAILED(hr)) return false;
    EXPECT_EQ(graph->AddFilter(source, L"Source"), S_OK);
    EXPECT_EQ(graph->AddFilter(grabberFilter, L"Grabber"), S_OK);
    EXPECT_EQ(graph->AddFilter(renderer, L"Renderer"), S_OK);
    // The QueryInterface results above were not checked one by one; a null pointer here stands for
    // any that failed.
    return control != nullptr && events != nullptr && grabber != nullptr;
}

HRESULT GraphRig::Render() {
    return builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video,
                                 static_cast<IBaseFilter*>(source), grabberFilter, renderer);
}

HRESULT GraphRig::Unrender() {
    IPin* peer = nullptr;
    // The peer belongs either to a filter that the builder inserted or to the grabber itself, if
    // the connection is direct.
    HRESULT hr = static_cast<IPin*>(stream)->ConnectedTo(&peer);
    if (FAILED(hr)) return hr;
    PIN_INFO info;
    hr = peer->QueryPinInfo(&info);
    peer->Release();
    if (FAILED(hr)) return hr;
    // The filter the builder put in between (a Smart Tee) goes with all its connections; one
    // whose input alone is connected again delivers nothing under Wine.
    if (info.pFilter != grabberFilter) hr = graph->RemoveFilter(info.pFilter);
    // QueryPinInfo returned the filter with a reference, which is given back whether or not the
    // removal worked.
    info.pFilter->Release();
    if (FAILED(hr)) return hr;
    // Every pin of the three remaining filters is visited, because Disconnect frees only the one
    // pin it is given and both ends need a call. Pins that are not connected are passed in as
    // well, and the results are ignored.
    for (IBaseFilter* f : {static_cast<IBaseFilter*>(source), grabberFilter, renderer}) {
        IEnumPins* pins = nullptr;
        if (FAILED(f->EnumPins(&pins))) return E_FAIL;
        IPin* pin = nullptr;
        while (pins->Next(1, &pin, nullptr) == S_OK) {
            graph->Disconnect(pin);
            pin->Release();
        }
        pins->Release();
    }
    return S_OK;
}

HRESULT GraphRig::WaitForState(OAFilterState state) {
    return WaitForGraphState(control, state);
}

// Run can return a success code before the change of state is complete, so only failures end it
// here and the wait settles the rest. Pause and Stop work the same way.
HRESULT GraphRig::Run() {
    const HRESULT hr = control->Run();
    if (FAILED(hr)) return hr;
    return WaitForState(State_Running);
}

HRESULT GraphRig::Pause() {
    const HRESULT hr = control->Pause();
    if (FAILED(hr)) return hr;
    return WaitForState(State_Paused);
}

HRESULT GraphRig::Stop() {
    const HRESULT hr = control->Stop();
    if (FAILED(hr)) return hr;
    return WaitForState(State_Stopped);
}

// Collects event codes in order of arrival until the wanted one comes or the time is up. The
// wanted code is included as the last element, so a caller can tell a timeout by its absence.
std::vector<long> GraphRig::EventsUntil(long until, DWORD boundMs, LONG_PTR* untilParam1) {
    std::vector<long> seen;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < boundMs) {
        long code = 0;
        LONG_PTR p1 = 0;
        LONG_PTR p2 = 0;
        // Waits in slices of 20 ms so that the bound is looked at regularly; the whole call can
        // overrun it by about one slice.
        if (events->GetEvent(&code, &p1, &p2, 20) != S_OK) continue;
        seen.push_back(code);
        // Copied out before the parameters are freed.
        if (code == until && untilParam1 != nullptr) *untilParam1 = p1;
        events->FreeEventParams(code, p1, p2);
        if (code == until) break;
    }
    return seen;
}

}  // namespace qz_test
