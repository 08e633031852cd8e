// Pins of the DirectShow base layer: CBasePin (IPin whole, IQualityControl), CBaseOutputPin
// (allocator negotiation and delivery), CSourceStream (an output pin with its own streaming
// thread). Their enumerators are in dshow_base/enumerators.h.
//
// A pin has no reference count of its own: AddRef/Release go to its filter, which owns it.
// The pin's lock (m_pLock, for CSourceStream the filter's state lock) guards the connection
// (m_Connected, m_mt, m_pAllocator, m_pInputPin). Connections change only while the filter is
// stopped, so the streaming thread reads them without the lock.
//
// The stop hazard. A CSourceStream's FillBuffer holds the state lock for a whole sample, and
// the streaming thread's calls out (the downstream's Receive, its allocator's GetBuffer) may call
// back into methods that take the state lock (QueryAccept, ConnectionMediaType, the media type
// enumerator, GetState, FindPin, QueryFilterInfo). The layer keeps every stop bounded:
//  1. No stop waits for a streaming thread while it holds the state lock: the filter serialises
//     its state changes with a lock of its own (filter.h) and deactivates pins without the state
//     lock, so a callback from the thread is answered while the stop waits for it.
//  2. CSource::Stop raises the pin's stop request (an atomic flag and a manual-reset event)
//     before it takes any lock, and Inactive raises it again before it waits for the thread.
//  3. Inactive decommits the allocator before it waits, so a GetBuffer blocked for a free sample
//     returns at once.
//  4. FillBuffer enters the state lock with CSampleStateLock, which gives up as soon as a stop is
//     requested instead of finishing a sample nobody will see:
//         CSampleStateLock lock(this);
//         if (!lock.Held()) return VFW_E_WRONG_STATE;
//  5. The streaming loop takes a FillBuffer failure during a stop request as a quiet end: the
//     sample is released, no end-of-stream is sent and no EC_ERRORABORT is posted.
//  6. No thread waits for itself. A stop called on the streaming thread (a downstream that stops
//     the graph from Receive) ends production there and then, and the thread ends by itself once
//     the call returns; a later Stop, Pause or the destructor reaps it. The last reference dropped
//     on the streaming thread destroys the filter without waiting (thread.h).
// What remains is a wait, without the state lock, bounded by FillBuffer's own work (the camera's
// waits in it all end on the stop request, so that is its copy of one picture) and by the
// downstream's GetBuffer or Receive; a graph stops the downstream filters first, which releases a
// call that blocks.
#pragma once

#include <dshow.h>
#include <windows.h>

#include <atomic>
#include <memory>

#include "dshow_base/filter.h"
#include "dshow_base/lock.h"
#include "dshow_base/media_type.h"
#include "dshow_base/thread.h"
#include "dshow_base/unknown.h"
#include "win32/owners.h"

class CBasePin : public CUnknown, public IPin, public IQualityControl {
  public:
    // pName is copied. pLock guards the connection; it is usually the filter's lock.
    CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
             LPCWSTR pName, PIN_DIRECTION dir) noexcept;

    DECLARE_IUNKNOWN
    // IPin, IQualityControl, then CUnknown.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override;
    // Forward to the filter, which owns the pin.
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() noexcept override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() noexcept override;

    // IPin. Connect tries a fully specified pmt as it stands; otherwise each of our enumerated
    // types, then each of the receiver's, that matches a partial pmt. Connect and Disconnect
    // answer VFW_E_NOT_STOPPED unless the filter is stopped. ReceiveConnection and the stream
    // control calls are the output pin's: every pin of the layer is one.
    HRESULT STDMETHODCALLTYPE Connect(IPin* pReceivePin,
                                      const AM_MEDIA_TYPE* pmt) noexcept override;
    HRESULT STDMETHODCALLTYPE Disconnect() noexcept override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pPin) noexcept override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* pInfo) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* pPinDir) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* Id) noexcept override;
    // S_OK when CheckMediaType accepts the type, else S_FALSE.
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) noexcept override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** ppEnum) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** apPin, ULONG* nPin) noexcept override;
    // S_OK: nothing downstream of a source needs the segment.
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                         double dRate) noexcept override;

    // IQualityControl: Notify answers E_NOTIMPL, SetSink S_OK; a pin that takes quality
    // messages overrides both.
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* pSelf, Quality q) noexcept override;
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* piqc) noexcept override;

    // Connection procedure hooks, called with m_pLock held.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // Copies the accepted type into m_mt; E_OUTOFMEMORY if its format block cannot be copied.
    HRESULT SetMediaType(const CMediaType* pmt);
    // The type at a position: S_OK, VFW_S_NO_MORE_ITEMS past the end, E_INVALIDARG below 0.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;
    // The peer must have the other direction.
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT BreakConnect() = 0;
    virtual HRESULT CompleteConnect(IPin* pReceivePin) = 0;

    // Called by the filter for connected pins with its state changes serialised: Active under
    // its state lock, Inactive without it (so that it may wait for a thread).
    virtual HRESULT Active();
    virtual HRESULT Inactive();

    BOOL IsConnected() const noexcept { return m_Connected ? TRUE : FALSE; }
    IPin* GetConnected() const noexcept { return m_Connected.get(); }  // not AddRef'd
    BOOL IsStopped() const noexcept;
    LPWSTR Name() const noexcept { return m_pName.get(); }

    // Bumped when the set of offered types changes; media type enumerators then answer out of
    // sync.
    LONG GetMediaTypeVersion() const noexcept;
    void IncrementTypeVersion() noexcept;

  protected:
    HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    void DisconnectInternal();

    std::unique_ptr<WCHAR[]> m_pName;
    // Guarded by *m_pLock. The filter disconnects its pins before it goes; a pin destroyed while
    // still connected drops its peer with it.
    qz::ComPtr<IPin> m_Connected;
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;
    CBaseFilter* m_pFilter;  // the owner; not counted
    LONG m_TypeVersion = 1;  // interlocked
    CMediaType m_mt;         // the connection type; guarded by *m_pLock
};

class CBaseOutputPin : public CBasePin {
  public:
    CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName) noexcept;

    // The receiving pin must offer IMemInputPin.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    // Decides the allocator.
    HRESULT CompleteConnect(IPin* pReceivePin) override;

    // Starts from zeroed properties filled in by the input pin's requirements (cbAlign 0 made 1);
    // tries the input pin's allocator first (DecideBufferSize, then NotifyAllocator) and, if any
    // of that fails, a CLSID_MemoryAllocator of our own with the properties as the first
    // DecideBufferSize left them. The code of the second failure fails the connection.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc,
                                     ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;

    // Streaming thread: an empty sample from the allocator (may block until one is free or the
    // allocator is decommitted), delivery to the input pin and end-of-stream downstream.
    HRESULT GetDeliveryBuffer(IMediaSample** ppSample);
    HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT DeliverEndOfStream();

    // Commit on activation, decommit on deactivation.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // An output pin receives neither connections nor stream control from downstream.
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* pConnector,
                                                const AM_MEDIA_TYPE* pmt) noexcept override;
    HRESULT STDMETHODCALLTYPE EndOfStream() noexcept override;
    HRESULT STDMETHODCALLTYPE BeginFlush() noexcept override;
    HRESULT STDMETHODCALLTYPE EndFlush() noexcept override;

  protected:
    qz::ComPtr<IMemAllocator> m_pAllocator;  // set at connection
    qz::ComPtr<IMemInputPin> m_pInputPin;    // set at connection
};

class CSource;

// An output pin of a CSource with one streaming thread while the filter is paused or running.
//
// Threads: the filter's state changes (application threads, or the streaming thread itself from
// a downstream call) start and stop the thread through Active and Inactive; only the streaming
// thread calls OnThreadCreate,
// OnThreadStartPlay, FillBuffer and OnThreadDestroy. The loop: OnThreadStartPlay once, then per
// sample GetDeliveryBuffer (retried after 1 ms while it fails, but never past a pending command
// or stop request), FillBuffer, Deliver. S_OK from FillBuffer delivers; a downstream answer other
// than S_OK ends the loop without end-of-stream; S_FALSE from FillBuffer releases the sample and
// ends the stream with end-of-stream; a failure releases the sample, sends end-of-stream, posts
// EC_ERRORABORT with the code and ends the loop (quietly when a stop is requested, see above).
// After an end the thread idles until the filter stops; the next start runs OnThreadStartPlay
// again.
class CSourceStream : public CAMThread, public CBaseOutputPin {
  public:
    // Adds itself to pms's pin array; failures (array, thread events) go into *phr, which is
    // otherwise left untouched.
    CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName) noexcept;
    // Stops its thread if it still runs and leaves the filter's pin array.
    ~CSourceStream() override;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override;

    // Fills an empty sample. S_OK delivers it; see the loop above for the other answers.
    virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    virtual HRESULT OnThreadStartPlay() { return S_OK; }

    // The pin's one offered type; the positional version below answers it at position 0.
    virtual HRESULT GetMediaType(CMediaType* pMediaType) = 0;
    // Under the state lock: E_INVALIDARG below 0, VFW_S_NO_MORE_ITEMS above 0, else
    // GetMediaType(pMediaType).
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // Under the state lock: builds the offered type with GetMediaType (its answer is not looked
    // at) and compares with CMediaType::operator==. S_OK when equal, else E_FAIL.
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;

    // Creates the thread and starts production (state lock held by the filter).
    HRESULT Active() override;
    // Raises the stop request, decommits, stops and ends the thread (state lock not held).
    HRESULT Inactive() override;

    // Raises the stop request without any lock (CSource::Stop, before it locks).
    void RequestStop() noexcept;
    bool StopRequested() const noexcept { return m_stopRequested.load(std::memory_order_acquire); }
    // Set while a stop is requested (manual reset): every wait of the streaming thread includes it.
    HANDLE StopEvent() const noexcept { return m_hStopEvent.get(); }

  protected:
    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_STOP, CMD_EXIT };

    DWORD ThreadProc() override;
    // Produces samples until a command arrives or a stop is requested (S_FALSE), or the stream
    // ends (S_OK: end-of-stream or a refusing downstream; a failure code after a FillBuffer
    // failure).
    HRESULT DoBufferProcessingLoop();

    CSource* m_pFilter;  // the owner; not counted

  private:
    friend class CSampleStateLock;
    friend class CSource;
    void ClearStopRequest() noexcept;
    // Stops and ends the thread and clears the stop request; used by Inactive, by the filter and
    // by the destructors, never with the state lock held. On the thread itself it only ends
    // production (OnThreadDestroy runs there and then) and leaves the request raised; the thread
    // ends once its current call out returns and is reaped by the next call from elsewhere.
    void StopThread() noexcept;

    std::atomic<bool> m_stopRequested{false};
    qz::UniqueHandle m_hStopEvent;  // manual reset; set while a stop is requested
    // Streaming thread only (and its reaper, once it has ended).
    bool m_threadCreated = false;  // OnThreadCreate succeeded and OnThreadDestroy is due
    bool m_exitWhenIdle = false;   // stopped from inside a call out: end instead of idling
};

// Holds the filter's state lock for one FillBuffer unless a stop is requested first; see the
// stop hazard above. Streaming thread only.
class CSampleStateLock {
  public:
    explicit CSampleStateLock(CSourceStream* pStream) noexcept;
    ~CSampleStateLock();
    CSampleStateLock(const CSampleStateLock&) = delete;
    CSampleStateLock& operator=(const CSampleStateLock&) = delete;

    bool Held() const noexcept { return m_pLock != nullptr; }

  private:
    CCritSec* m_pLock = nullptr;  // the state lock while held
};
