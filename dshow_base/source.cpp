#include "dshow_base/source.h"

#include "dshow_base/source_stream.h"
#include "dshow_base/state_change_lock.h"

CSource::CSource(LPCTSTR pName, LPUNKNOWN pUnk, CLSID clsid) noexcept
    : CBaseFilter(pName, pUnk, &m_cStateLock, clsid) {}

CSource::~CSource() {
    // A filter released while still active: end the streaming threads while every pin is still
    // whole, since a pin's own destructor runs before its base part could stop the thread. No
    // lock is held: a thread may be inside a downstream call that calls back into one.
    const int count = PublishedPins();
    for (int i = 0; i < count; i++) PinAt(i)->RequestStop();
    for (int i = 0; i < count; i++) PinAt(i)->StopThread();
    // Each pin's destructor takes itself out of the array (RemovePin).
    for (int n = PublishedPins(); n != 0; n = PublishedPins()) delete PinAt(n - 1);
}

int CSource::GetPinCount() noexcept {
    CAutoLock lock(&m_cStateLock);
    return PublishedPins();
}

CBasePin* CSource::GetPin(int n) noexcept {
    CAutoLock lock(&m_cStateLock);
    if (n < 0 || n >= PublishedPins()) return nullptr;
    return PinAt(n);
}

HRESULT CSource::AddPin(CSourceStream* pStream) noexcept {
    CAutoLock lock(&m_cStateLock);
    const int count = PublishedPins();
    if (count == kMaxPins) return E_OUTOFMEMORY;
    m_paStreams[count] = pStream;
    m_iPins.store(count + 1, std::memory_order_release);
    IncrementPinVersion();
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream) noexcept {
    CAutoLock lock(&m_cStateLock);
    const int count = PublishedPins();
    for (int i = 0; i < count; i++) {
        if (m_paStreams[i] != pStream) continue;
        for (int j = i + 1; j < count; j++) m_paStreams[j - 1] = m_paStreams[j];
        m_paStreams[count - 1] = nullptr;
        m_iPins.store(count - 1, std::memory_order_release);
        IncrementPinVersion();
        return S_OK;
    }
    return S_FALSE;
}

HRESULT STDMETHODCALLTYPE CSource::Stop() noexcept {
    // Read without the lock on purpose: a FillBuffer may hold it for a whole sample, and the
    // request is what makes it let go (the pins are published, see filter.h). The caller's own
    // pin keeps its request clear, so that the caller can tell whether another stop waits for it.
    const int count = PublishedPins();
    for (int i = 0; i < count; i++) {
        if (!PinAt(i)->IsCurrentThread()) PinAt(i)->RequestStop();
    }
    CStateChangeLock change(this);
    if (!change.Held()) return S_OK;
    const HRESULT hr = CBaseFilter::Stop();
    // Ends a thread left from a stop called on it, and clears the request of pins that had no
    // thread (it would make a later FillBuffer give up at once).
    for (int i = 0; i < count; i++) PinAt(i)->StopThread();
    return hr;
}

HRESULT STDMETHODCALLTYPE CSource::Pause() noexcept {
    CStateChangeLock change(this);
    if (!change.Held()) return VFW_E_WRONG_STATE;
    if (m_State == State_Stopped) {
        const int count = PublishedPins();
        for (int i = 0; i < count; i++) {
            CSourceStream* pin = PinAt(i);
            if (!pin->ThreadExists()) continue;
            // Left from a stop called on this thread: it ends as soon as its call out returns,
            // which it cannot do while it waits here.
            if (pin->IsCurrentThread()) return VFW_E_WRONG_STATE;
            pin->StopThread();
        }
    }
    return CBaseFilter::Pause();
}

HANDLE CSource::CallerStopEvent() noexcept {
    // Without the lock, as in Stop: the caller may be about to wait for it.
    const int count = PublishedPins();
    for (int i = 0; i < count; i++) {
        if (PinAt(i)->IsCurrentThread()) return PinAt(i)->StopEvent();
    }
    return nullptr;
}
