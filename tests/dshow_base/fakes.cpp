#include "tests/dshow_base/fakes.h"

#include <cstdio>

#include "tests/dshow_base/test_source.h"

namespace qz_test {

Watchdog::Watchdog(const char* what, DWORD boundMs)
    : m_what(what), m_boundMs(boundMs), m_last(GetTickCount()) {
    m_thread = std::thread([this] {
        while (!m_done) {
            Sleep(50);
            if (GetTickCount() - m_last.load() > m_boundMs) {
                std::fprintf(stderr, "WATCHDOG: %s made no progress for %lu ms; aborting\n", m_what,
                             static_cast<unsigned long>(m_boundMs));
                std::fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            }
        }
    });
}

Watchdog::~Watchdog() {
    m_done = true;
    m_thread.join();
}

HRESULT STDMETHODCALLTYPE FakeGraph::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFilterGraph)) {
        *ppv = static_cast<IFilterGraph*>(this);
    } else if (IsEqualIID(riid, IID_IMediaEventSink)) {
        *ppv = static_cast<IMediaEventSink*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeGraph::Notify(long code, LONG_PTR p1, LONG_PTR p2) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back({code, p1, p2});
    return S_OK;
}

std::vector<Event> FakeGraph::Events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

FakeSink::FakeSink() : m_never(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

FakeSink::~FakeSink() {
    if (ownAllocator != nullptr) ownAllocator->Release();
    if (connector != nullptr) connector->Release();
}

HRESULT STDMETHODCALLTYPE FakeSink::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) {
        *ppv = static_cast<IPin*>(this);
    } else if (IsEqualIID(riid, IID_IMemInputPin)) {
        *ppv = static_cast<IMemInputPin*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSink::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE*) {
    if (connector != nullptr) return VFW_E_ALREADY_CONNECTED;
    connector = pConnector;
    connector->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSink::Disconnect() {
    if (connector == nullptr) return S_FALSE;
    connector->Release();
    connector = nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSink::ConnectedTo(IPin** pPin) {
    *pPin = connector;
    if (connector == nullptr) return VFW_E_NOT_CONNECTED;
    connector->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSink::QueryDirection(PIN_DIRECTION* pPinDir) {
    *pPinDir = PINDIR_INPUT;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSink::EnumMediaTypes(IEnumMediaTypes**) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE FakeSink::EndOfStream() {
    endOfStreams++;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSink::GetAllocator(IMemAllocator** ppAllocator) {
    *ppAllocator = nullptr;
    if (FAILED(getAllocatorResult)) return getAllocatorResult;
    if (ownAllocator == nullptr) {
        const HRESULT hr =
            CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IMemAllocator, reinterpret_cast<void**>(&ownAllocator));
        if (FAILED(hr)) return hr;
    }
    *ppAllocator = ownAllocator;
    ownAllocator->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSink::NotifyAllocator(IMemAllocator* pAllocator, BOOL) {
    if (notifyFailures > 0) {
        notifyFailures--;
        return notifyFailure;
    }
    notifiedAllocator = pAllocator;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSink::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
    if (requirementsResult == S_OK) *pProps = requirements;
    return requirementsResult;
}

HRESULT STDMETHODCALLTYPE FakeSink::Receive(IMediaSample* pSample) {
    const LONG n = received++;
    if (!m_sequence.Follows(pSample)) badSamples++;

    const DWORD block = blockMs.load();
    if (block != 0) WaitForSingleObject(m_never.get(), block);
    return n == refuseAt.load() ? refuseCode.load() : S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSink::ReceiveMultiple(IMediaSample** pSamples, long nSamples,
                                                    long* nSamplesProcessed) {
    *nSamplesProcessed = 0;
    for (long i = 0; i < nSamples; i++) {
        const HRESULT hr = Receive(pSamples[i]);
        if (hr != S_OK) return hr;
        ++*nSamplesProcessed;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Outer::QueryInterface(REFIID riid, void** ppv) {
    queries++;
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    // Everything else is the inner object's.
    return inner != nullptr ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
}

}  // namespace qz_test
