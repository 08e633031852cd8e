/*
 * Carries out a filter's state changes and answers the graph's questions about its state, clock,
 * name and pins. A state change takes CStateChangeLock first and the lock behind m_pLock second,
 * and calls Active or Inactive on the connected pins before it stores the new m_State. The pins
 * come from the derived class through GetPinCount and GetPin, so the same loops serve any set of
 * them. JoinFilterGraph stores the graph, its event sink and the name, which QueryFilterInfo and
 * NotifyEvent use later.
 */
#include "dshow_base/base_filter.h"

#include <cwchar>
#include <new>
#include <utility>

#include "dshow_base/base_pin.h"
#include "dshow_base/enumerators.h"
#include "dshow_base/state_change_lock.h"

namespace {

// A copy of a wide string; null for null or when out of memory.
std::unique_ptr<WCHAR[]> DuplicateName(LPCWSTR name) noexcept {
    if (name == nullptr) return nullptr;
    // The count includes the terminator, so wmemcpy brings it along: "cam" gives n = 4. The
    // allocation is nothrow because an exception leaving a noexcept function would end the
    // process.
    const size_t n = wcslen(name) + 1;
    std::unique_ptr<WCHAR[]> p(new (std::nothrow) WCHAR[n]);
    if (p) wmemcpy(p.get(), name, n);
    return p;
}

}  // namespace

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid) noexcept
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock) {}

HRESULT STDMETHODCALLTYPE CBaseFilter::NonDelegatingQueryInterface(REFIID riid,
                                                                   void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    // IBaseFilter derives from IMediaFilter and that from IPersist, so one pointer serves all
    // three requests.
    if (IsEqualIID(riid, IID_IBaseFilter) || IsEqualIID(riid, IID_IMediaFilter) ||
        IsEqualIID(riid, IID_IPersist)) {
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    }
    if (IsEqualIID(riid, IID_IAMovieSetup)) {
        return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetClassID(CLSID* pClsID) noexcept {
    if (pClsID == nullptr) return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Stop() noexcept {
    CStateChangeLock change(this);
    if (!change.Held()) return S_OK;  // a stop in progress waits for the caller's own thread
    HRESULT hr = S_OK;
    if (m_State != State_Stopped) {
        // Without the state lock: a pin waits here for its streaming thread, which may be inside
        // a downstream call that calls back into a method that takes it. The filter still counts
        // as running or paused meanwhile, so its connections cannot change under the thread.
        const int count = GetPinCount();
        for (int i = 0; i < count; i++) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected()) continue;
            const HRESULT hrPin = pin->Inactive();
            // The first failure is kept and the loop goes on, so one failing pin does not leave
            // later ones active. Results S_OK, E_FAIL, E_UNEXPECTED give E_FAIL, and the filter is
            // still marked stopped.
            if (FAILED(hrPin) && SUCCEEDED(hr)) hr = hrPin;
        }
    }
    CAutoLock lock(m_pLock);
    m_State = State_Stopped;
    return hr;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Pause() noexcept {
    CStateChangeLock change(this);
    if (!change.Held()) return VFW_E_WRONG_STATE;
    CAutoLock lock(m_pLock);
    // From paused or running the pins are not activated again; only the state changes.
    if (m_State == State_Stopped) {
        const int count = GetPinCount();
        for (int i = 0; i < count; i++) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected()) continue;
            const HRESULT hr = pin->Active();
            if (FAILED(hr)) return hr;
        }
    }
    m_State = State_Paused;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Run(REFERENCE_TIME tStart) noexcept {
    // The pins time their samples from the stream's own start, not from the graph's.
    (void)tStart;
    CStateChangeLock change(this);
    if (!change.Held()) return VFW_E_WRONG_STATE;
    // Pause takes the state-change lock again on this thread, so that lock must allow nesting. The
    // call is virtual, so a derived Pause runs here too.
    if (m_State == State_Stopped) {
        // Before the state lock: a derived Pause may wait for a thread.
        const HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    CAutoLock lock(m_pLock);
    m_State = State_Running;
    return S_OK;
}

// The timeout is not used: the answer is the state last stored. While Stop waits for its pins,
// that is still paused or running.
HRESULT STDMETHODCALLTYPE CBaseFilter::GetState(DWORD dwMSecs, FILTER_STATE* State) noexcept {
    (void)dwMSecs;
    if (State == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    *State = m_State;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::SetSyncSource(IReferenceClock* pClock) noexcept {
    CAutoLock lock(m_pLock);
    m_pClock = qz::ComPtr<IReferenceClock>::AddRefed(pClock);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetSyncSource(IReferenceClock** pClock) noexcept {
    if (pClock == nullptr) return E_POINTER;
    // Held until the caller's reference is taken, so that a SetSyncSource on another thread cannot
    // release the clock in between.
    CAutoLock lock(m_pLock);
    *pClock = qz::ComPtr<IReferenceClock>::AddRefed(m_pClock.get()).detach();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::EnumPins(IEnumPins** ppEnum) noexcept {
    return CreatePinEnumerator(this, ppEnum);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) noexcept {
    if (ppPin == nullptr) return E_POINTER;
    *ppPin = nullptr;
    if (Id == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    const int count = GetPinCount();
    for (int i = 0; i < count; i++) {
        CBasePin* pin = GetPin(i);
        // The comparison is exact and case-sensitive; of two pins with the same name the lower
        // position wins.
        if (pin != nullptr && pin->Name() != nullptr && wcscmp(pin->Name(), Id) == 0) {
            return GetInterface(static_cast<IPin*>(pin), reinterpret_cast<void**>(ppPin));
        }
    }
    return VFW_E_NOT_FOUND;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) noexcept {
    if (pInfo == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    pInfo->achName[0] = L'\0';
    if (m_pName) {
        // wcsncpy writes no terminator when the source fills the count, hence the next line. With
        // MAX_FILTER_NAME at 128, a name of 200 characters is cut to its first 127.
        wcsncpy(pInfo->achName, m_pName.get(), MAX_FILTER_NAME - 1);
        pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
    }
    pInfo->pGraph = m_pGraph;
    // The caller must release the graph it gets here, although the filter's own pointer is not
    // counted.
    if (m_pGraph != nullptr) m_pGraph->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph,
                                                       LPCWSTR pName) noexcept {
    CAutoLock lock(m_pLock);
    std::unique_ptr<WCHAR[]> name;
    if (pGraph != nullptr && pName != nullptr) {
        // Copied before any member changes, so running out of memory leaves the earlier graph,
        // sink and name in place. When the filter leaves a graph, the name passed in is ignored
        // and the stored one is dropped.
        name = DuplicateName(pName);
        if (!name) return E_OUTOFMEMORY;
    }
    m_pGraph = pGraph;
    // Cleared first, so a graph without an event sink does not leave the previous graph's sink in
    // use; NotifyEvent then answers E_NOTIMPL.
    m_pSink = nullptr;
    if (pGraph != nullptr) {
        qz::ComPtr<IMediaEventSink> sink;
        // The graph outlives our membership in it; holding the sink would be a cycle.
        if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, sink.put_void()))) {
            m_pSink = sink.get();
        }
    }
    m_pName = std::move(name);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) noexcept {
    if (pVendorInfo == nullptr) return E_POINTER;
    *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Register() noexcept {
    return S_FALSE;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Unregister() noexcept {
    return S_FALSE;
}

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1,
                                 LONG_PTR EventParam2) noexcept {
    IMediaEventSink* sink = m_pSink;
    if (sink == nullptr) return E_NOTIMPL;
    if (EventCode == EC_COMPLETE) {
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    }
    return sink->Notify(EventCode, EventParam1, EventParam2);
}

LONG CBaseFilter::GetPinVersion() const noexcept {
    // An atomic read: exchanging 0 for 0 never alters the value, and the call returns what it
    // found, 1 at the start. The cast is needed because the function takes a pointer to non-const.
    return InterlockedCompareExchange(const_cast<LONG*>(&m_PinVersion), 0, 0);
}

void CBaseFilter::IncrementPinVersion() noexcept {
    InterlockedIncrement(&m_PinVersion);
}

BOOL CBaseFilter::IsStopped() const noexcept {
    // Stop stores the state after its pin loop, so this answers false until the pins are
    // deactivated.
    CAutoLock lock(m_pLock);
    return m_State == State_Stopped;
}
