// Filters of the DirectShow base layer: CBaseFilter (IBaseFilter whole, IAMovieSetup) and
// CSource (a source filter owning an array of CSourceStream pins).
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

#include <atomic>
#include <memory>

#include "dshow_base/lock.h"
#include "dshow_base/unknown.h"
#include "win32/owners.h"

class CBasePin;
class CSourceStream;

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

// Holds a filter's m_StateChangeLock for a state change. An application thread waits for it; a
// streaming thread of the filter only tries, and gives up (Held() false) once its own stop is
// requested, since the holder is then a stop that waits for that thread.
class CStateChangeLock {
  public:
    explicit CStateChangeLock(CBaseFilter* pFilter) noexcept;
    ~CStateChangeLock();
    CStateChangeLock(const CStateChangeLock&) = delete;
    CStateChangeLock& operator=(const CStateChangeLock&) = delete;

    bool Held() const noexcept { return m_pLock != nullptr; }

  private:
    CCritSec* m_pLock = nullptr;
};

class CSource : public CBaseFilter {
  public:
    // Builds the state lock and an empty pin array; nothing in it can fail.
    CSource(LPCTSTR pName, LPUNKNOWN pUnk, CLSID clsid) noexcept;
    // Stops any streaming thread still running, then deletes the pins, the last one first. On a
    // streaming thread (the last reference dropped from inside Receive) it does not wait for that
    // thread, which ends by itself once the call returns (thread.h).
    ~CSource() override;

    int GetPinCount() noexcept override;
    CBasePin* GetPin(int n) noexcept override;
    CCritSec* pStateLock() noexcept { return &m_cStateLock; }

    // Called by CSourceStream's constructor and destructor, under the state lock. At most
    // kMaxPins pins; another answers E_OUTOFMEMORY.
    HRESULT AddPin(CSourceStream* pStream) noexcept;
    HRESULT RemovePin(CSourceStream* pStream) noexcept;

    // Tells the streaming threads of the pins to stop before it takes any lock, so that a
    // FillBuffer in progress or about to begin gives up instead of finishing its sample. Also ends
    // a thread left from a stop called on that thread itself.
    HRESULT STDMETHODCALLTYPE Stop() noexcept override;
    // Waits first (without the state lock) for a thread left from a stop called on that thread;
    // on that very thread, before it has ended, answers VFW_E_WRONG_STATE.
    HRESULT STDMETHODCALLTYPE Pause() noexcept override;

  protected:
    HANDLE CallerStopEvent() noexcept override;

    // The pins, owned: deleted by the destructor. A pin's slot is written before the count that
    // covers it is published (release), so whoever reads the count (acquire) sees the slots
    // below it whole, with or without the state lock. Stop reads them without it on purpose.
    // Pins are added while the filter is being built and removed only while it is destroyed,
    // when no other thread holds it: no slot below a published count changes while in use.
    static constexpr int kMaxPins = 4;
    CSourceStream* PinAt(int n) const noexcept { return m_paStreams[n]; }
    int PublishedPins() const noexcept { return m_iPins.load(std::memory_order_acquire); }

    std::atomic<int> m_iPins{0};
    CSourceStream* m_paStreams[kMaxPins] = {};
    CCritSec m_cStateLock;
};
