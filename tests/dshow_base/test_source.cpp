/*
 * Produces numbered video frames and checks them again downstream. FillBuffer derives a frame's
 * bytes, stream times and media times from m_frame, and SampleSequence::Follows recomputes the
 * same values from its own counter. OnThreadStartPlay sets m_frame back to 0, so ExpectNewRun has
 * to be called before each run for the two to agree. The knobs and call counters on TestStream are
 * atomics because the test and the streaming thread share them.
 */
#include "tests/dshow_base/test_source.h"

#include <cstring>
#include <new>

namespace qz_test {

// {6B1A3F52-0C9E-4D71-9B5A-2E8C41D7A903}
const CLSID CLSID_TestSource = {
    0x6b1a3f52, 0x0c9e, 0x4d71, {0x9b, 0x5a, 0x2e, 0x8c, 0x41, 0xd7, 0xa9, 0x03}};

std::atomic<int> TestSource::s_destroyed{0};

bool SampleSequence::Follows(IMediaSample* pSample) {
    LONGLONG mstart = -1;
    LONGLONG mend = -1;
    REFERENCE_TIME start = -1;
    REFERENCE_TIME end = -1;
    BYTE* p = nullptr;
    // The order matters: p is set and the length is known to be kImageSize before the loop below
    // reads a byte.
    bool good = SUCCEEDED(pSample->GetMediaTime(&mstart, &mend)) &&
                SUCCEEDED(pSample->GetTime(&start, &end)) && SUCCEEDED(pSample->GetPointer(&p)) &&
                pSample->GetActualDataLength() == kImageSize && mstart == m_nextFrame &&
                mend == mstart + 1 && start == mstart * kFrameTime && end == start + kFrameTime;
    for (LONG i = 0; good && i < kImageSize; i++) good = p[i] == PatternByte(mstart, i);
    // Resynchronises on the number received, so one gap fails one check: expecting 3 and getting 5
    // answers false, then 6 is expected. If GetMediaTime leaves mstart at -1, frame 0 is expected
    // next.
    m_nextFrame = mstart + 1;
    return good;
}

TestSource::TestSource(LPUNKNOWN pUnk) : CSource(L"Test source", pUnk, CLSID_TestSource) {}

TestSource::~TestSource() {
    s_destroyed++;
}

CUnknown* CALLBACK TestSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* filter = new (std::nothrow) TestSource(pUnk);
    if (filter == nullptr) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    // The pin reports through this local; *phr is written only on failure, so callers initialise
    // it.
    HRESULT hr = S_OK;
    filter->m_stream = new (std::nothrow) TestStream(&hr, filter, L"Output");
    if (filter->m_stream == nullptr || FAILED(hr)) {
        *phr = filter->m_stream == nullptr ? E_OUTOFMEMORY : hr;
        delete filter;  // deletes the pin with it
        return nullptr;
    }
    return filter;
}

TestSource* TestSource::Create() {
    HRESULT hr = S_OK;
    auto* filter = static_cast<TestSource*>(CreateInstance(nullptr, &hr));
    // CreateInstance hands out an object whose count is still 0; this takes the first reference.
    if (filter != nullptr) filter->NonDelegatingAddRef();
    return filter;
}

// The pin attaches itself to the filter while it is constructed, so the pointer is not kept, and
// Stream() still returns the first pin.
HRESULT TestSource::AddSecondPin() {
    HRESULT hr = S_OK;
    auto* pin = new (std::nothrow) TestStream(&hr, this, L"Second");
    if (pin == nullptr) return E_OUTOFMEMORY;
    return hr;
}

TestStream::TestStream(HRESULT* phr, TestSource* pFilter, LPCWSTR name)
    : CSourceStream(L"Test stream", phr, pFilter, name) {}

HRESULT STDMETHODCALLTYPE TestStream::NonDelegatingQueryInterface(REFIID riid,
                                                                  void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IKsPropertySet)) {
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    }
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT TestStream::GetMediaType(CMediaType* pmt) {
    if (pmt == nullptr) return E_POINTER;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(pmt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (vih == nullptr) return E_OUTOFMEMORY;
    std::memset(vih, 0, sizeof(*vih));
    vih->AvgTimePerFrame = kFrameTime;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = kWidth;
    // A positive height means bottom-up rows in an RGB bitmap.
    vih->bmiHeader.biHeight = kHeight;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 24;
    vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = kImageSize;
    pmt->SetType(&MEDIATYPE_Video);
    pmt->SetSubtype(&MEDIASUBTYPE_RGB24);
    pmt->SetFormatType(&FORMAT_VideoInfo);
    pmt->SetSampleSize(kImageSize);
    pmt->SetTemporalCompression(FALSE);
    return S_OK;
}

HRESULT TestStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
    if (pAlloc == nullptr || pProp == nullptr) return E_POINTER;
    const int call = decideCalls++;
    // Only the first two calls are recorded, before pProp is changed below; later ones are just
    // counted.
    if (call < 2) {
        decideAlloc[call] = pAlloc;
        decideProps[call] = *pProp;
    }
    pProp->cBuffers = static_cast<long>(buffers.load());
    // A larger size asked for by the other side is kept; only a smaller one is raised to 2304
    // bytes.
    if (pProp->cbBuffer < kImageSize) pProp->cbBuffer = kImageSize;
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = pAlloc->SetProperties(pProp, &actual);
    if (FAILED(hr)) return hr;
    // SetProperties can succeed and still grant less than requested, so the granted size is
    // compared.
    return actual.cbBuffer < pProp->cbBuffer ? E_FAIL : S_OK;
}

HRESULT TestStream::OnThreadStartPlay() {
    // fillCalls is not reset here, so failAt and endAt keep counting across runs.
    m_frame = 0;
    startPlays++;
    return S_OK;
}

HRESULT TestStream::FillBuffer(IMediaSample* pSample) {
    // Held until return, so it also covers the sleep at the end.
    CSampleStateLock lock(this);
    if (!lock.Held()) {
        gaveUp++;
        return VFW_E_WRONG_STATE;
    }
    // Calls are numbered from 0, so the default of -1 in failAt and endAt matches none. Calls that
    // gave up above are not numbered.
    const LONGLONG call = fillCalls++;
    if (call == failAt.load()) return failCode.load();
    if (call == endAt.load()) return S_FALSE;

    BYTE* p = nullptr;
    HRESULT hr = pSample->GetPointer(&p);
    if (FAILED(hr)) return hr;
    if (pSample->GetSize() < kImageSize) return E_UNEXPECTED;
    for (LONG i = 0; i < kImageSize; i++) p[i] = PatternByte(m_frame, i);
    hr = pSample->SetActualDataLength(kImageSize);
    if (FAILED(hr)) return hr;
    // Frame 2 runs from 666666 to 999999, so each frame starts where the previous one ends.
    REFERENCE_TIME start = m_frame * kFrameTime;
    REFERENCE_TIME end = start + kFrameTime;
    hr = pSample->SetTime(&start, &end);
    if (FAILED(hr)) return hr;
    LONGLONG mstart = m_frame;
    LONGLONG mend = m_frame + 1;
    hr = pSample->SetMediaTime(&mstart, &mend);
    if (FAILED(hr)) return hr;
    // Advanced only once the sample is complete, so a failed call leaves no gap in the frame
    // numbers.
    m_frame++;
    const DWORD sleepMs = sleepUnderLockMs.load();
    if (sleepMs != 0) Sleep(sleepMs);
    return S_OK;
}

HRESULT TestStream::DeliverEndOfStream() {
    endOfStreams++;
    return CSourceStream::DeliverEndOfStream();
}

HRESULT STDMETHODCALLTYPE TestStream::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) noexcept {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE TestStream::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID, DWORD,
                                          LPVOID pPropData, DWORD cbPropData,
                                          DWORD* pcbReturned) noexcept {
    if (!IsEqualGUID(guidPropSet, AMPROPSETID_Pin) || dwPropID != AMPROPERTY_PIN_CATEGORY) {
        return E_NOTIMPL;
    }
    if (pPropData == nullptr) return E_POINTER;
    if (cbPropData < sizeof(GUID)) return E_INVALIDARG;
    *static_cast<GUID*>(pPropData) = PIN_CATEGORY_CAPTURE;
    // The returned size is optional for the caller, unlike the data pointer.
    if (pcbReturned != nullptr) *pcbReturned = sizeof(GUID);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TestStream::QuerySupported(REFGUID guidPropSet, DWORD dwPropID,
                                                     DWORD* pTypeSupport) noexcept {
    if (!IsEqualGUID(guidPropSet, AMPROPSETID_Pin) || dwPropID != AMPROPERTY_PIN_CATEGORY) {
        return E_NOTIMPL;
    }
    if (pTypeSupport != nullptr) *pTypeSupport = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

}  // namespace qz_test
