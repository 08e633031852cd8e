/*
 * Loads the capture module directly, creates its camera filter and runs it in a DirectShow graph
 * of camera, sample grabber and null renderer, so that delivered frames reach a SampleSink.
 * CreateCamera's filter goes to Build, which must succeed before the other graph calls because
 * they use the interfaces it obtains. A format is then chosen with SetFormat or SelectCapability,
 * Connect joins the pins and records the agreed size, and Run starts streaming. The sink's
 * counters are atomics, which lets a test thread wait on them while the graph delivers samples.
 */
#include "tests/campaigns/camera_graph.h"

#include "tests/support/graph.h"

#include "filter/capture_source.h"
#include "filter/video_format.h"

// mingw-w64 10's qedit.h declares the interfaces but not these two classes; libstrmiids has them.
extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

// Two levels are needed so that a macro argument is expanded before L is pasted on: with
// QZ_CAPTURE_DLL defined as "a.dll" the result is L"a.dll", where a single level would produce the
// identifier LQZ_CAPTURE_DLL.
#define QZ_WIDEN2(x) L##x
#define QZ_WIDEN(x) QZ_WIDEN2(x)

namespace qz_test {

namespace {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// The module stays loaded for the whole program, as a client's COM would keep it.
GetClassObjectFn ClassObjectExport() {
    // The static's initialiser runs once, even with concurrent first callers. A null from a failed
    // load or a missing export is kept as well, so later calls do not try again.
    static const GetClassObjectFn fn = [] {
        HMODULE module = LoadLibraryW(QZ_WIDEN(QZ_CAPTURE_DLL));
        return module == nullptr ? nullptr
                                 : reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(
                                       GetProcAddress(module, "DllGetClassObject")));
    }();
    return fn;
}

}  // namespace

STDMETHODIMP SampleSink::SampleCB(double, IMediaSample* sample) noexcept {
    const long length = sample->GetActualDataLength();
    const long expected = expectedLength.load();
    // An expected length of 0 switches this comparison off.
    if (expected != 0 && length != expected) wrongLength.fetch_add(1);
    BYTE* bytes = nullptr;
    if (SUCCEEDED(sample->GetPointer(&bytes))) Check(bytes, length);
    // Counted last, after the length test and Check, so a thread that sees the new count through
    // WaitBeyond also finds this sample's results in place. A sample whose GetPointer fails is
    // still counted.
    samples.fetch_add(1);
    return S_OK;
}

// Waits for strictly more than count samples: with count 5 it returns true once the sixth has been
// counted. The count is tested before the clock, so a timeout of 0 still succeeds if enough
// samples have already arrived.
bool SampleSink::WaitBeyond(long count, DWORD timeoutMs) const {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (samples.load() <= count) {
        if (GetTickCount64() >= end) return false;
        Sleep(1);
    }
    return true;
}

// Asks the module's own class object, so the camera need not be registered on the machine. On
// success the caller owns the returned reference.
HRESULT CreateCamera(IBaseFilter** camera) {
    *camera = nullptr;
    const GetClassObjectFn getClassObject = ClassObjectExport();
    if (getClassObject == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    qz::ComPtr<IClassFactory> factory;
    HRESULT hr = getClassObject(CLSID_LingavoxCapture, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(camera));
}

FormatType::FormatType(int32_t width, int32_t height, int64_t interval) {
    m_vih.AvgTimePerFrame = interval;
    m_vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    m_vih.bmiHeader.biWidth = width;
    m_vih.bmiHeader.biHeight = height;
    m_vih.bmiHeader.biPlanes = 1;
    m_vih.bmiHeader.biBitCount = 24;
    m_vih.bmiHeader.biCompression = BI_RGB;
    m_vih.bmiHeader.biSizeImage = qz::ImageSize(width, height);
    m_type.majortype = MEDIATYPE_Video;
    m_type.subtype = MEDIASUBTYPE_RGB24;
    m_type.formattype = FORMAT_VideoInfo;
    m_type.bFixedSizeSamples = TRUE;
    m_type.lSampleSize = m_vih.bmiHeader.biSizeImage;
    m_type.cbFormat = sizeof m_vih;
    // The format block is this object's own member, not task memory: the type is valid only while
    // the object lives, and its pbFormat must not be passed to CoTaskMemFree.
    m_type.pbFormat = reinterpret_cast<BYTE*>(&m_vih);
}

HRESULT CameraGraph::Build(IBaseFilter* camera, SampleSink* sink) {
    // This reference belongs to m_camera; the caller keeps its own and still has to release it.
    camera->AddRef();
    *m_camera.put() = camera;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGraphBuilder, m_graph.put_void());
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          m_grabberFilter.put_void());
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          m_null.put_void());
    if (FAILED(hr)) return hr;
    hr = m_grabberFilter->QueryInterface(IID_ISampleGrabber, m_grabber.put_void());
    if (FAILED(hr)) return hr;
    // The fields left zero, the format type among them, place no restriction, so the grabber
    // accepts any RGB24 video type. This has to be set before Connect, where the grabber's input
    // negotiates.
    AM_MEDIA_TYPE wanted{};
    wanted.majortype = MEDIATYPE_Video;
    wanted.subtype = MEDIASUBTYPE_RGB24;
    if (FAILED(hr = m_grabber->SetMediaType(&wanted))) return hr;
    // Method 0 selects SampleCB, which receives the media sample itself; 1 would select BufferCB.
    if (FAILED(hr = m_grabber->SetCallback(sink, 0))) return hr;
    if (FAILED(hr = m_graph->AddFilter(m_camera.get(), L"Camera"))) return hr;
    if (FAILED(hr = m_graph->AddFilter(m_grabberFilter.get(), L"Grabber"))) return hr;
    if (FAILED(hr = m_graph->AddFilter(m_null.get(), L"Null"))) return hr;
    FindPin(m_camera.get(), PINDIR_OUTPUT, m_cameraOut.put());
    FindPin(m_grabberFilter.get(), PINDIR_INPUT, m_grabberIn.put());
    FindPin(m_grabberFilter.get(), PINDIR_OUTPUT, m_grabberOut.put());
    FindPin(m_null.get(), PINDIR_INPUT, m_nullIn.put());
    // The four FindPin results are tested together here, before any of the pins is used.
    if (!m_cameraOut || !m_grabberIn || !m_grabberOut || !m_nullIn) return E_NOINTERFACE;
    if (FAILED(hr = m_cameraOut->QueryInterface(IID_IAMStreamConfig, m_config.put_void()))) {
        return hr;
    }
    if (FAILED(hr = m_graph->QueryInterface(IID_IMediaControl, m_control.put_void()))) return hr;
    return m_graph->QueryInterface(IID_IMediaEventEx, m_events.put_void());
}

HRESULT CameraGraph::SetFormat(int32_t width, int32_t height, int64_t interval) {
    FormatType type(width, height, interval);
    return m_config->SetFormat(type.get());
}

HRESULT CameraGraph::SelectCapability(int index) {
    AM_MEDIA_TYPE* type = nullptr;
    BYTE caps[128];
    // As clients choose a size: the capability's type handed back to SetFormat.
    HRESULT hr = m_config->GetStreamCaps(index, &type, caps);
    if (SUCCEEDED(hr)) hr = m_config->SetFormat(type);
    // GetStreamCaps hands over a task-allocated type, so the format block, the optional pUnk and
    // the structure are freed here whether or not SetFormat accepted it.
    if (type != nullptr) {
        CoTaskMemFree(type->pbFormat);
        if (type->pUnk != nullptr) type->pUnk->Release();
        CoTaskMemFree(type);
    }
    return hr;
}

HRESULT CameraGraph::Connect() {
    // ConnectDirect adds no intermediate filters, so no converter can slip in between camera and
    // grabber. The null type leaves the choice to the two pins.
    HRESULT hr = m_graph->ConnectDirect(m_cameraOut.get(), m_grabberIn.get(), nullptr);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = m_graph->ConnectDirect(m_grabberOut.get(), m_nullIn.get(), nullptr))) {
        return hr;
    }
    AM_MEDIA_TYPE connected{};
    if (FAILED(hr = m_grabber->GetConnectedMediaType(&connected))) return hr;
    // Stays a failure unless the connected type carries a complete VIDEOINFOHEADER; the size
    // members are written only in that case. Both outcomes pass through the release of the type
    // below.
    hr = E_FAIL;
    if (connected.formattype == FORMAT_VideoInfo && connected.pbFormat != nullptr &&
        connected.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat);
        m_width = vih->bmiHeader.biWidth;
        m_height = vih->bmiHeader.biHeight;
        m_imageBytes = long(vih->bmiHeader.biSizeImage);
        hr = S_OK;
    }
    CoTaskMemFree(connected.pbFormat);
    if (connected.pUnk != nullptr) connected.pUnk->Release();
    return hr;
}

HRESULT CameraGraph::Disconnect() {
    HRESULT hr = S_OK;
    // The graph's Disconnect breaks one end of a connection, so both pins of both links are named.
    // A failure does not end the loop, and the last one is returned.
    for (IPin* pin : {m_cameraOut.get(), m_grabberIn.get(), m_grabberOut.get(), m_nullIn.get()}) {
        const HRESULT one = m_graph->Disconnect(pin);
        if (FAILED(one)) hr = one;
    }
    m_width = m_height = 0;
    m_imageBytes = 0;
    return hr;
}

HRESULT CameraGraph::Run() {
    const HRESULT hr = m_control->Run();
    if (FAILED(hr)) return hr;
    // Run may return before the filters have finished the transition. Each GetState waits up to
    // 100 ms, so 100 rounds give up after about ten seconds.
    for (int i = 0; i < 100; ++i) {
        OAFilterState state = State_Stopped;
        const HRESULT got = m_control->GetState(100, &state);
        if (FAILED(got)) return got;
        // VFW_S_STATE_INTERMEDIATE is a success code, so FAILED does not catch it; it means that
        // the transition is still under way.
        if (state == State_Running && got != VFW_S_STATE_INTERMEDIATE) return S_OK;
    }
    return E_FAIL;
}

HRESULT CameraGraph::Stop() {
    return m_control->Stop();
}

long CameraGraph::TakeStreamEnd() {
    long code = 0, found = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // The zero timeout takes what is queued without waiting, and the loop empties the queue. The
    // first ending event wins: EC_COMPLETE followed by EC_ERRORABORT returns EC_COMPLETE, and 0
    // means neither was queued.
    while (m_events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        m_events->FreeEventParams(code, p1, p2);
        if (found == 0 && (code == EC_ERRORABORT || code == EC_COMPLETE)) found = code;
    }
    return found;
}

void CameraGraph::Release() {
    // Streaming stops before the callback is detached, and both happen while the graph is whole.
    // The null tests let this run after a Build that failed partway, or a second time.
    if (m_control) m_control->Stop();
    if (m_grabber) m_grabber->SetCallback(nullptr, 0);
    m_config.reset();
    m_cameraOut.reset();
    m_grabberIn.reset();
    m_grabberOut.reset();
    m_nullIn.reset();
    m_events.reset();
    m_control.reset();
    m_grabber.reset();
    if (m_graph) {
        // The filters leave the graph while this object still holds references to them, so removal
        // cannot destroy one in the middle of the call.
        if (m_camera) m_graph->RemoveFilter(m_camera.get());
        if (m_grabberFilter) m_graph->RemoveFilter(m_grabberFilter.get());
        if (m_null) m_graph->RemoveFilter(m_null.get());
    }
    m_null.reset();
    m_grabberFilter.reset();
    m_graph.reset();
    m_camera.reset();
}

}  // namespace qz_test
