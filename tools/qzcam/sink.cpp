/*
 * Ends a DirectShow graph with a filter that is also its own single input pin, and measures the
 * RGB24 video sent to it. An output pin connects through ReceiveConnection, which keeps a copy of
 * the format, reports its allocator to NotifyAllocator, then pushes samples into Receive. There
 * each usable sample is counted and an all-zero one counted again as black; in the others a
 * drawing time is looked for, and the age at arrival is stored for Ages. m_lock guards the state,
 * the connection and the allocator, while Receive takes no lock.
 */
#include "tools/qzcam/sink.h"

#include <cstring>
#include <new>

#include "tools/qzcam/common.h"
#include "tools/qzfeed/age_code.h"

namespace qzcam {
namespace {

constexpr wchar_t kPinName[] = L"In";
constexpr wchar_t kFilterName[] = L"qzcam check";

// Holds the critical section for a scope, so that every early return leaves it.
class Locked {
  public:
    explicit Locked(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(cs); }
    ~Locked() { LeaveCriticalSection(m_cs); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    CRITICAL_SECTION* m_cs;
};

// The one-pin enumerator.
class OnePin : public IEnumPins {
  public:
    // The counted pin keeps the sink alive while an enumerator is out. m_position is 0 before the
    // pin and 1 past it.
    OnePin(IPin* pin, ULONG position) : m_pin(pin), m_position(position) { m_pin->AddRef(); }
    virtual ~OnePin() { m_pin->Release(); }
    OnePin(const OnePin&) = delete;
    OnePin& operator=(const OnePin&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
        if (ppv == nullptr) return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IEnumPins) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IEnumPins*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() noexcept override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() noexcept override {
        const ULONG refs = --m_refs;
        if (refs == 0) delete this;
        return refs;
    }
    // Hands out the pin once, with a reference the caller must release. Next(2) on a fresh
    // enumerator fetches 1 and answers S_FALSE; a further Next(1) fetches 0, S_FALSE again.
    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) noexcept override {
        if (ppPins == nullptr) return E_POINTER;
        ULONG fetched = 0;
        if (cPins > 0 && m_position == 0) {
            ppPins[0] = m_pin;
            m_pin->AddRef();
            m_position = 1;
            fetched = 1;
        }
        if (pcFetched != nullptr) *pcFetched = fetched;
        return fetched == cPins ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cPins) noexcept override {
        const ULONG left = 1 - m_position;
        // Stops at the end instead of running past it: Skip(2) from the start leaves position 1
        // and answers S_FALSE, as only one pin was left.
        m_position = cPins >= left ? 1 : m_position + cPins;
        return cPins <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() noexcept override {
        m_position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** ppEnum) noexcept override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = new (std::nothrow) OnePin(m_pin, m_position);
        return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }

  private:
    std::atomic<ULONG> m_refs{1};
    IPin* m_pin;  // counted
    ULONG m_position;
};

// Stops at the first byte that is not zero, so only a black sample is read to its end.
bool AllZero(const BYTE* bytes, long length) {
    for (long i = 0; i < length; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

// The ages' storage is sized once here, so Receive never allocates while streaming.
Sink::Sink(size_t capacity) : m_ages(capacity) {
    InitializeCriticalSection(&m_lock);
}

Sink::~Sink() {
    Unconnect();
    DeleteCriticalSection(&m_lock);
}

// Drops the connection, the format block and the allocator, and leaves each empty, so a second
// call does nothing. It takes no lock itself: Disconnect calls it with m_lock held, the destructor
// without.
void Sink::Unconnect() noexcept {
    if (m_connected != nullptr) m_connected->Release();
    m_connected = nullptr;
    CoTaskMemFree(m_mt.pbFormat);
    m_mt = AM_MEDIA_TYPE{};
    if (m_allocator != nullptr) m_allocator->Release();
    m_allocator = nullptr;
}

// The cast holds because QueryAccept let in only FORMAT_VideoInfo blocks of at least this size.
// The block stays the sink's and is freed by Unconnect, so the pointer must not outlive the
// connection.
const VIDEOINFOHEADER* Sink::Format() const {
    if (m_connected == nullptr) return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(m_mt.pbFormat);
}

std::vector<int64_t> Sink::Ages() const {
    const size_t n = size_t(m_aged.load());
    // m_aged goes on counting when the storage is full, so it is cut to the capacity: 120 ages
    // read with room for 100 return the first 100.
    return std::vector<int64_t>(
        m_ages.begin(), m_ages.begin() + std::ptrdiff_t(n < m_ages.size() ? n : m_ages.size()));
}

// Filter and pin are one object, but each interface has its own base pointer, so the casts matter.
// IUnknown is answered through IBaseFilter every time, since COM compares objects by that pointer.
STDMETHODIMP Sink::QueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter ||
        riid == IID_IBaseFilter) {
        *ppv = static_cast<IBaseFilter*>(this);
    } else if (riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
    } else if (riid == IID_IMemInputPin) {
        *ppv = static_cast<IMemInputPin*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) Sink::AddRef() noexcept {
    return ++m_refs;
}

STDMETHODIMP_(ULONG) Sink::Release() noexcept {
    const ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
}

STDMETHODIMP Sink::GetClassID(CLSID* pClassID) noexcept {
    if (pClassID == nullptr) return E_POINTER;
    *pClassID = GUID_NULL;
    return S_OK;
}

STDMETHODIMP Sink::Stop() noexcept {
    Locked lock(&m_lock);
    // The state is only recorded for GetState; no thread or queue has to be wound down.
    m_state = State_Stopped;
    return S_OK;
}

STDMETHODIMP Sink::Pause() noexcept {
    Locked lock(&m_lock);
    m_state = State_Paused;
    return S_OK;
}

STDMETHODIMP Sink::Run(REFERENCE_TIME) noexcept {
    Locked lock(&m_lock);
    m_state = State_Running;
    return S_OK;
}

// The timeout is ignored: a state change is complete when Stop, Pause or Run returns, so there is
// nothing to wait for.
STDMETHODIMP Sink::GetState(DWORD, FILTER_STATE* State) noexcept {
    if (State == nullptr) return E_POINTER;
    Locked lock(&m_lock);
    *State = m_state;
    return S_OK;
}

// Samples are taken as they come: no clock is followed.
STDMETHODIMP Sink::SetSyncSource(IReferenceClock*) noexcept {
    return S_OK;
}

STDMETHODIMP Sink::GetSyncSource(IReferenceClock** pClock) noexcept {
    if (pClock == nullptr) return E_POINTER;
    *pClock = nullptr;
    return S_OK;
}

STDMETHODIMP Sink::EnumPins(IEnumPins** ppEnum) noexcept {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = new (std::nothrow) OnePin(static_cast<IPin*>(this), 0);
    return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP Sink::FindPin(LPCWSTR Id, IPin** ppPin) noexcept {
    if (Id == nullptr || ppPin == nullptr) return E_POINTER;
    if (std::wcscmp(Id, kPinName) != 0) {
        *ppPin = nullptr;
        return VFW_E_NOT_FOUND;
    }
    *ppPin = static_cast<IPin*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP Sink::QueryFilterInfo(FILTER_INFO* pInfo) noexcept {
    if (pInfo == nullptr) return E_POINTER;
    wcscpy_s(pInfo->achName, kFilterName);
    pInfo->pGraph = m_graph;
    // The caller owns this reference and releases it.
    if (m_graph != nullptr) m_graph->AddRef();
    return S_OK;
}

STDMETHODIMP Sink::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR) noexcept {
    // Kept without a reference, as DirectShow requires: the graph holds its filters, and counting
    // it back would keep both alive for good. The graph passes null when the filter leaves.
    m_graph = pGraph;
    return S_OK;
}

STDMETHODIMP Sink::QueryVendorInfo(LPWSTR* pVendorInfo) noexcept {
    if (pVendorInfo != nullptr) *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP Sink::Connect(IPin*, const AM_MEDIA_TYPE*) noexcept {
    return E_UNEXPECTED;  // an input pin is connected to, it does not connect
}

STDMETHODIMP Sink::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) noexcept {
    if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
    Locked lock(&m_lock);
    if (m_connected != nullptr) return VFW_E_ALREADY_CONNECTED;
    // S_FALSE, the refusal, is a success code, so the test is against S_OK and not FAILED.
    if (QueryAccept(pmt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    // Allocated before any member changes, so running out of memory leaves the pin unconnected.
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(pmt->cbFormat));
    if (block == nullptr) return E_OUTOFMEMORY;
    std::memcpy(block, pmt->pbFormat, pmt->cbFormat);
    m_mt = *pmt;
    // The structure copy above took the caller's pointers too. pUnk is cleared because no
    // reference is taken on it, and pbFormat is replaced by the sink's own block.
    m_mt.pUnk = nullptr;
    m_mt.pbFormat = block;
    m_connected = pConnector;
    m_connected->AddRef();
    return S_OK;
}

STDMETHODIMP Sink::Disconnect() noexcept {
    Locked lock(&m_lock);
    if (m_connected == nullptr) return S_FALSE;
    Unconnect();
    return S_OK;
}

STDMETHODIMP Sink::ConnectedTo(IPin** pPin) noexcept {
    if (pPin == nullptr) return E_POINTER;
    Locked lock(&m_lock);
    *pPin = m_connected;
    if (m_connected == nullptr) return VFW_E_NOT_CONNECTED;
    m_connected->AddRef();
    return S_OK;
}

STDMETHODIMP Sink::ConnectionMediaType(AM_MEDIA_TYPE* pmt) noexcept {
    if (pmt == nullptr) return E_POINTER;
    Locked lock(&m_lock);
    *pmt = AM_MEDIA_TYPE{};
    if (m_connected == nullptr) return VFW_E_NOT_CONNECTED;
    // The caller gets a format block of its own to free with CoTaskMemFree. On the failures above
    // and below, it gets an empty type.
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(m_mt.cbFormat));
    if (block == nullptr) return E_OUTOFMEMORY;
    std::memcpy(block, m_mt.pbFormat, m_mt.cbFormat);
    *pmt = m_mt;
    pmt->pbFormat = block;
    return S_OK;
}

STDMETHODIMP Sink::QueryPinInfo(PIN_INFO* pInfo) noexcept {
    if (pInfo == nullptr) return E_POINTER;
    pInfo->pFilter = static_cast<IBaseFilter*>(this);
    // Counts the filter pointer handed out in pFilter, which the caller releases.
    AddRef();
    pInfo->dir = PINDIR_INPUT;
    wcscpy_s(pInfo->achName, kPinName);
    return S_OK;
}

STDMETHODIMP Sink::QueryDirection(PIN_DIRECTION* pPinDir) noexcept {
    if (pPinDir == nullptr) return E_POINTER;
    *pPinDir = PINDIR_INPUT;
    return S_OK;
}

STDMETHODIMP Sink::QueryId(LPWSTR* Id) noexcept {
    // The size includes the terminator, and the caller frees the string with CoTaskMemFree.
    if (Id == nullptr) return E_POINTER;
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kPinName));
    if (*Id == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*Id, kPinName, sizeof kPinName);
    return S_OK;
}

// Accepts only RGB24 video with a complete VIDEOINFOHEADER. Format and the copying in
// ReceiveConnection rely on these checks.
STDMETHODIMP Sink::QueryAccept(const AM_MEDIA_TYPE* pmt) noexcept {
    if (pmt == nullptr) return E_POINTER;
    const bool rgb24 = pmt->majortype == MEDIATYPE_Video && pmt->subtype == MEDIASUBTYPE_RGB24 &&
                       pmt->formattype == FORMAT_VideoInfo && pmt->pbFormat != nullptr &&
                       pmt->cbFormat >= sizeof(VIDEOINFOHEADER);
    return rgb24 ? S_OK : S_FALSE;
}

STDMETHODIMP Sink::EnumMediaTypes(IEnumMediaTypes** ppEnum) noexcept {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    return E_NOTIMPL;  // the camera proposes; this pin has no types of its own
}

STDMETHODIMP Sink::QueryInternalConnections(IPin**, ULONG*) noexcept {
    return E_NOTIMPL;
}

STDMETHODIMP Sink::EndOfStream() noexcept {
    return S_OK;
}

STDMETHODIMP Sink::BeginFlush() noexcept {
    return S_OK;
}

STDMETHODIMP Sink::EndFlush() noexcept {
    return S_OK;
}

STDMETHODIMP Sink::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) noexcept {
    return S_OK;
}

// The sink offers no allocator, which leaves the output pin to supply one and report it through
// NotifyAllocator.
STDMETHODIMP Sink::GetAllocator(IMemAllocator** ppAllocator) noexcept {
    if (ppAllocator == nullptr) return E_POINTER;
    *ppAllocator = nullptr;
    return VFW_E_NO_ALLOCATOR;
}

STDMETHODIMP Sink::NotifyAllocator(IMemAllocator* pAllocator, BOOL) noexcept {
    if (pAllocator == nullptr) return E_POINTER;
    Locked lock(&m_lock);
    // The new one is counted before the old is released, so being given the same allocator twice
    // cannot destroy it.
    pAllocator->AddRef();
    if (m_allocator != nullptr) m_allocator->Release();
    m_allocator = pAllocator;
    return S_OK;
}

STDMETHODIMP Sink::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) noexcept {
    return E_NOTIMPL;
}

// The connection cannot change while samples come (connections change only while stopped), so
// its format is read without the lock.
STDMETHODIMP Sink::Receive(IMediaSample* pSample) noexcept {
    if (pSample == nullptr) return E_POINTER;
    // Taken first, so that the scan and decoding below do not add to the measured age.
    const int64_t arrived = SystemMs();
    BYTE* bytes = nullptr;
    const long length = pSample->GetActualDataLength();
    // A sample without readable bytes is not counted, and S_OK keeps the source streaming.
    if (FAILED(pSample->GetPointer(&bytes)) || bytes == nullptr || length <= 0) return S_OK;
    m_samples.fetch_add(1);
    // Black samples end here, counted in both m_samples and m_black, and are not searched for an
    // age code.
    if (AllZero(bytes, length)) {
        m_black.fetch_add(1);
        return S_OK;
    }
    const VIDEOINFOHEADER* format = Format();
    if (format == nullptr) return S_OK;
    const int32_t width = format->bmiHeader.biWidth;
    const int32_t height = format->bmiHeader.biHeight;
    // DIB rows are padded to 4 bytes: a width of 642 gives 1926 bytes of pixels and a stride of
    // 1928.
    const size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
    int64_t drawn = 0;
    // The sizes are checked before decoding, so the rows the format promises must fit in the bytes
    // received. A negative height, a top-down picture, is counted but not decoded.
    if (width > 0 && height > 0 && stride * size_t(height) <= size_t(length) &&
        qzfeed::ReadAgeCode(bytes, width, height, stride, &drawn)) {
        // fetch_add gives each age a slot of its own; past the capacity only the count grows.
        // Drawn at 5000 ms and arrived at 5040 ms, a sample has age 40.
        const long n = m_aged.fetch_add(1);
        if (size_t(n) < m_ages.size()) m_ages[size_t(n)] = arrived - drawn;
    }
    return S_OK;
}

STDMETHODIMP Sink::ReceiveMultiple(IMediaSample** pSamples, long nSamples,
                                   long* nSamplesProcessed) noexcept {
    if (pSamples == nullptr || nSamplesProcessed == nullptr) return E_POINTER;
    *nSamplesProcessed = 0;
    for (long i = 0; i < nSamples; ++i) {
        // Stops at the first sample not answered with S_OK, such as a null entry. The count then
        // covers only those before it.
        const HRESULT hr = Receive(pSamples[i]);
        if (hr != S_OK) return hr;
        ++*nSamplesProcessed;
    }
    return S_OK;
}

STDMETHODIMP Sink::ReceiveCanBlock() noexcept {
    // S_FALSE promises that Receive does not block: it works on the caller's thread and waits for
    // no lock or clock.
    return S_FALSE;
}

}  // namespace qzcam
