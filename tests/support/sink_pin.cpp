/*
 * Acts as the input end of a connection, taking any media type a source proposes and counting what
 * arrives. ReceiveConnection keeps the connector and a private copy of the type, NotifyAllocator
 * keeps the allocator, and Disconnect gives all of these back. m_lock guards that connection
 * state, while the counters and the preset results that steer the allocator calls are used outside
 * it. Samples pass through Receive to OnReceive.
 */
#include "tests/support/sink_pin.h"

#include <cstring>
#include <cwchar>

namespace qz_test {

namespace {

// A copy of `size` bytes in task memory, or null for none; `ok` false when memory ran out.
BYTE* TaskCopy(const void* from, size_t size, bool* ok) {
    *ok = true;
    // Null with ok still true means there was nothing to copy, which callers must tell apart from
    // a failed allocation.
    if (from == nullptr || size == 0) return nullptr;
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(size));
    if (block == nullptr) {
        *ok = false;
        return nullptr;
    }
    std::memcpy(block, from, size);
    return block;
}

}  // namespace

SinkPin::SinkPin(IBaseFilter* filter, const wchar_t* name) : m_filter(filter), m_name(name) {}

SinkPin::~SinkPin() {
    // Disconnect leaves the pin's own allocator alone, as it outlives single connections, so it is
    // dropped separately.
    Disconnect();
    DropOwnAllocator();
}

STDMETHODIMP SinkPin::QueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    // IUnknown is answered through the IPin base every time, because COM identity needs one fixed
    // pointer and the two bases have different addresses.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) {
        *ppv = static_cast<IPin*>(this);
    } else if (IsEqualIID(riid, IID_IMemInputPin)) {
        *ppv = static_cast<IMemInputPin*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    static_cast<IPin*>(this)->AddRef();
    return S_OK;
}

STDMETHODIMP SinkPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) noexcept {
    if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_connector != nullptr) return VFW_E_ALREADY_CONNECTED;
    // Runs with m_lock held, and std::mutex is not recursive, so QueryAccept must not take the
    // lock.
    if (QueryAccept(pmt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    bool ok = false;
    // Copied before any member changes, so running out of memory leaves the pin unconnected.
    BYTE* format = TaskCopy(pmt->pbFormat, pmt->cbFormat, &ok);
    if (!ok) return E_OUTOFMEMORY;
    m_type = *pmt;
    // The struct assignment copied the caller's pointers; pUnk is dropped because no reference is
    // taken on it, and pbFormat is replaced by the pin's own block.
    m_type.pUnk = nullptr;
    m_type.pbFormat = format;
    m_type.cbFormat = format != nullptr ? pmt->cbFormat : 0;
    m_connector = pConnector;
    m_connector->AddRef();
    return S_OK;
}

STDMETHODIMP SinkPin::Disconnect() noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    // A repeated call ends here, so nothing is released twice.
    if (m_connector == nullptr) return S_FALSE;
    m_connector->Release();
    m_connector = nullptr;
    CoTaskMemFree(m_type.pbFormat);
    m_type = AM_MEDIA_TYPE{};
    if (m_notifiedAllocator != nullptr) m_notifiedAllocator->Release();
    m_notifiedAllocator = nullptr;
    return S_OK;
}

STDMETHODIMP SinkPin::ConnectedTo(IPin** pPin) noexcept {
    if (pPin == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    *pPin = m_connector;
    if (m_connector == nullptr) return VFW_E_NOT_CONNECTED;
    m_connector->AddRef();
    return S_OK;
}

STDMETHODIMP SinkPin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) noexcept {
    if (pmt == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    *pmt = AM_MEDIA_TYPE{};
    if (m_connector == nullptr) return VFW_E_NOT_CONNECTED;
    bool ok = false;
    BYTE* format = TaskCopy(m_type.pbFormat, m_type.cbFormat, &ok);
    // On this path the caller sees the zeroed type, not a pointer to the pin's own format block.
    if (!ok) return E_OUTOFMEMORY;
    *pmt = m_type;
    pmt->pbFormat = format;
    return S_OK;
}

STDMETHODIMP SinkPin::QueryPinInfo(PIN_INFO* pInfo) noexcept {
    if (pInfo == nullptr) return E_POINTER;
    pInfo->pFilter = m_filter;
    // This reference belongs to the caller, who must release pFilter.
    if (m_filter != nullptr) m_filter->AddRef();
    pInfo->dir = PINDIR_INPUT;
    wcscpy_s(pInfo->achName, m_name);
    return S_OK;
}

STDMETHODIMP SinkPin::QueryDirection(PIN_DIRECTION* pPinDir) noexcept {
    if (pPinDir == nullptr) return E_POINTER;
    *pPinDir = PINDIR_INPUT;
    return S_OK;
}

STDMETHODIMP SinkPin::QueryId(LPWSTR* Id) noexcept {
    if (Id == nullptr) return E_POINTER;
    // Counts the terminator too: with 2-byte characters, a name of 2 needs (2 + 1) * 2 = 6 bytes.
    // The caller frees the block with CoTaskMemFree.
    const size_t size = (std::wcslen(m_name) + 1) * sizeof(wchar_t);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(size));
    if (*Id == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*Id, m_name, size);
    return S_OK;
}

STDMETHODIMP SinkPin::QueryAccept(const AM_MEDIA_TYPE* pmt) noexcept {
    return pmt != nullptr ? S_OK : E_POINTER;
}

STDMETHODIMP SinkPin::EnumMediaTypes(IEnumMediaTypes** ppEnum) noexcept {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    return E_NOTIMPL;  // the source proposes; this pin has no types of its own
}

STDMETHODIMP SinkPin::EndOfStream() noexcept {
    endOfStreams++;
    return S_OK;
}

STDMETHODIMP SinkPin::GetAllocator(IMemAllocator** ppAllocator) noexcept {
    if (ppAllocator == nullptr) return E_POINTER;
    *ppAllocator = nullptr;
    // Only a failure code is returned as preset; any success code goes on to hand out the real
    // allocator.
    if (FAILED(getAllocatorResult)) return getAllocatorResult;
    // Created on the first request, which needs COM initialized, then reused; the pin keeps one
    // reference and each caller gets another.
    if (m_ownAllocator == nullptr) {
        const HRESULT hr =
            CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IMemAllocator, reinterpret_cast<void**>(&m_ownAllocator));
        if (FAILED(hr)) return hr;
    }
    *ppAllocator = m_ownAllocator;
    m_ownAllocator->AddRef();
    return S_OK;
}

STDMETHODIMP SinkPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL) noexcept {
    if (pAllocator == nullptr) return E_POINTER;
    // With notifyFailures at 2, the first two calls answer notifyFailure and keep the earlier
    // allocator; the third is accepted.
    if (notifyFailures > 0) {
        notifyFailures--;
        return notifyFailure;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // Taken before the old one is released, so being notified of the same allocator again cannot
    // destroy it.
    pAllocator->AddRef();
    if (m_notifiedAllocator != nullptr) m_notifiedAllocator->Release();
    m_notifiedAllocator = pAllocator;
    return S_OK;
}

STDMETHODIMP SinkPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) noexcept {
    if (pProps == nullptr) return E_POINTER;
    // The caller's struct stays untouched unless the preset result is exactly S_OK.
    if (requirementsResult == S_OK) *pProps = requirements;
    return requirementsResult;
}

STDMETHODIMP SinkPin::Receive(IMediaSample* pSample) noexcept {
    if (pSample == nullptr) return E_POINTER;
    // The first sample gets index 0, and a sample counts as received whatever OnReceive answers.
    return OnReceive(pSample, received++);
}

STDMETHODIMP SinkPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples,
                                      long* nSamplesProcessed) noexcept {
    if (pSamples == nullptr || nSamplesProcessed == nullptr) return E_POINTER;
    *nSamplesProcessed = 0;
    for (long i = 0; i < nSamples; ++i) {
        const HRESULT hr = Receive(pSamples[i]);
        // Any answer but S_OK, S_FALSE included, ends the batch. If the third of five is refused,
        // *nSamplesProcessed is 2 while received has grown by 3.
        if (hr != S_OK) return hr;
        ++*nSamplesProcessed;
    }
    return S_OK;
}

IPin* SinkPin::Connector() const {
    std::lock_guard<std::mutex> lock(m_lock);
    // Borrowed: no reference is added, unlike ConnectedTo.
    return m_connector;
}

const AM_MEDIA_TYPE* SinkPin::ConnectionType() const {
    std::lock_guard<std::mutex> lock(m_lock);
    // Points at the member itself, whose contents Disconnect clears and whose format block it
    // frees.
    return m_connector != nullptr ? &m_type : nullptr;
}

IMemAllocator* SinkPin::NotifiedAllocator() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_notifiedAllocator;
}

void SinkPin::DropOwnAllocator() {
    if (m_ownAllocator != nullptr) m_ownAllocator->Release();
    // Cleared so that the next GetAllocator creates a fresh one.
    m_ownAllocator = nullptr;
}

}  // namespace qz_test
