// CBaseFilter, the base of the layer's filters: IBaseFilter whole and IAMovieSetup. CSource
// (source.h) is the one the camera builds on.
//
// Threads: application threads (the filter graph) call IBaseFilter; the pins' streaming threads
// call NotifyEvent, and a downstream filter may call any method from inside the streaming
// thread's calls out (its Receive, its allocator's GetBuffer).
//
// Two locks. The lock handed to CBaseFilter (for CSource: m_cStateLock, "the state lock") guards
// m_State, the clock, the name and the graph pointers. It is never held while
// anything waits for a thread that may be inside a call out (FillBuffer holds it for one sample;
// Pause while a new thread answers its first requests), so a callback may always take it. Stop,
// Pause and Run are serialised by a second lock, m_StateChangeLock, which they hold across their
// waits for streaming threads and which nothing called from a streaming thread waits for (see
// CStateChangeLock). m_State is written with both locks held and may be read under either. A
// stop deactivates the pins without the state lock and marks the filter stopped only once their
// threads have ended, so a Disconnect or Connect (which need the filter stopped) cannot slip in
// while a thread still uses the connection.
#pragma once

#include <dshow.h>
#include <windows.h>

#include <memory>

#include "dshow_base/lock.h"
#include "dshow_base/unknown.h"
#include "win32/owners.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
  public:
    // pLock guards the filter; it may belong to a derived class and not be constructed yet.
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid) noexcept;

    DECLARE_IUNKNOWN
    // IBaseFilter, IMediaFilter and IPersist give the IBaseFilter; IAMovieSetup; then CUnknown.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override;

    // IPersist
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClsID) noexcept override;
    // IMediaFilter. Stop deactivates connected pins (without the state lock: a pin may wait for
    // its thread); Pause from stopped activates them (under the state lock); Run passes through
    // Pause when stopped and keeps no start time. Called from one of the
    // filter's own streaming threads while a stop waits for that thread, Stop answers S_OK and
    // Pause and Run VFW_E_WRONG_STATE, without waiting.
    HRESULT STDMETHODCALLTYPE Stop() noexcept override;
    HRESULT STDMETHODCALLTYPE Pause() noexcept override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) noexcept override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD dwMSecs, FILTER_STATE* State) noexcept override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* pClock) noexcept override;
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** pClock) noexcept override;
    // IBaseFilter
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** ppEnum) noexcept override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR Id, IPin** ppPin) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* pInfo) noexcept override;
    // The graph and its event sink are kept without a reference (the graph owns the filter).
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* pGraph,
                                              LPCWSTR pName) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* pVendorInfo) noexcept override;
    // IAMovieSetup: the layer carries no setup data, so both answer S_FALSE and do nothing.
    HRESULT STDMETHODCALLTYPE Register() noexcept override;
    HRESULT STDMETHODCALLTYPE Unregister() noexcept override;

    // The pins, by position. Called with the filter's lock held or from its own thread.
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;

    // Posts an event to the graph's IMediaEventSink; E_NOTIMPL when not in a graph. For
    // EC_COMPLETE the second parameter is this filter, as the graph expects.
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) noexcept;

    // Bumped whenever the set of pins changes; pin enumerators then answer out of sync.
    LONG GetPinVersion() const noexcept;
    void IncrementPinVersion() noexcept;

    BOOL IsStopped() const noexcept;

  protected:
    friend class CStateChangeLock;

    // The stop event of the pin whose streaming thread is calling, or null when the caller is
    // none of the filter's threads. Such a caller must not wait for m_StateChangeLock once that
    // event is set: the holder may be waiting for it.
    virtual HANDLE CallerStopEvent() noexcept { return nullptr; }

    CCritSec m_StateChangeLock;            // serialises Stop, Pause and Run
    FILTER_STATE m_State = State_Stopped;  // guarded by *m_pLock
    qz::ComPtr<IReferenceClock> m_pClock;  // guarded by *m_pLock
    CLSID m_clsid;
    CCritSec* m_pLock;
    std::unique_ptr<WCHAR[]> m_pName;    // name given by the graph; guarded by *m_pLock
    IFilterGraph* m_pGraph = nullptr;    // not counted
    IMediaEventSink* m_pSink = nullptr;  // not counted
    LONG m_PinVersion = 1;               // interlocked
};
