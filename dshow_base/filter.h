// Filters of the DirectShow base layer: CBaseFilter (IBaseFilter whole, IAMovieSetup) and
// CSource (a source filter owning an array of CSourceStream pins).
//
// Threads: application threads (the filter graph) call IBaseFilter; the pins' streaming threads
// call NotifyEvent. The lock handed to CBaseFilter (for CSource: m_cStateLock, "the state lock")
// guards m_State, the clock, the graph pointers and, in CSource, the pin array. State changes hold
// it while they activate and deactivate the pins; see pin.h for how a stop waits for a streaming
// thread that wants the same lock.
#pragma once

#include <dshow.h>
#include <windows.h>

#include "dshow_base/lock.h"
#include "dshow_base/unknown.h"

class CBasePin;
class CSourceStream;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
  public:
    // pLock guards the filter; it may belong to a derived class and not be constructed yet.
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid) noexcept;
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid,
                HRESULT* phr) noexcept;
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    // IBaseFilter, IMediaFilter and IPersist give the IBaseFilter; IAMovieSetup; then CUnknown.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override;

    // IPersist
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClsID) noexcept override;
    // IMediaFilter. Stop deactivates connected pins; Pause from stopped activates them; Run
    // passes through Pause when stopped and then tells each connected pin its start time.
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
    FILTER_STATE m_State = State_Stopped;  // guarded by *m_pLock
    IReferenceClock* m_pClock = nullptr;   // counted reference; guarded by *m_pLock
    REFERENCE_TIME m_tStart = 0;           // guarded by *m_pLock
    CLSID m_clsid;
    CCritSec* m_pLock;
    WCHAR* m_pName = nullptr;            // name given by the graph; guarded by *m_pLock
    IFilterGraph* m_pGraph = nullptr;    // not counted
    IMediaEventSink* m_pSink = nullptr;  // not counted
    LONG m_PinVersion = 1;               // interlocked
};

class CSource : public CBaseFilter {
  public:
    // Builds the state lock and an empty pin array; reports no failure (phr is not written).
    CSource(LPCTSTR pName, LPUNKNOWN pUnk, CLSID clsid, HRESULT* phr) noexcept;
    CSource(LPCTSTR pName, LPUNKNOWN pUnk, CLSID clsid) noexcept;
    // Stops any streaming thread still running, then deletes the pins, the last one first.
    ~CSource() override;

    int GetPinCount() noexcept override;
    CBasePin* GetPin(int n) noexcept override;
    CCritSec* pStateLock() noexcept { return &m_cStateLock; }

    // Called by CSourceStream's constructor and destructor, under the state lock.
    HRESULT AddPin(CSourceStream* pStream) noexcept;
    HRESULT RemovePin(CSourceStream* pStream) noexcept;

    // Tells the streaming threads of the pins to stop BEFORE it takes the state lock, so that a
    // thread about to enter (or waiting for) the lock gives up instead of deadlocking the stop.
    HRESULT STDMETHODCALLTYPE Stop() noexcept override;

  protected:
    int m_iPins = 0;                        // guarded by m_cStateLock
    CSourceStream** m_paStreams = nullptr;  // owned pins; guarded by m_cStateLock
    CCritSec m_cStateLock;
};
