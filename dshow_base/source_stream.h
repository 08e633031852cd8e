// CSourceStream: an output pin of a CSource with its own streaming thread.
//
// The stop hazard. A CSourceStream's FillBuffer holds the state lock for a whole sample, and
// the streaming thread's calls out (the downstream's Receive, its allocator's GetBuffer) may call
// back into methods that take the state lock (QueryAccept, ConnectionMediaType, the media type
// enumerator, GetState, FindPin, QueryFilterInfo). The layer keeps every stop bounded:
//  1. No stop waits for a streaming thread while it holds the state lock: the filter serialises
//     its state changes with a lock of its own (base_filter.h) and deactivates pins without the
//     state lock, so a callback from the thread is answered while the stop waits for it.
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

#include "dshow_base/media_type.h"
#include "dshow_base/output_pin.h"
#include "dshow_base/thread.h"
#include "win32/owners.h"

class CSource;

// An output pin of a CSource with one streaming thread while the filter is paused or running.
//
// Threads: the filter's state changes (application threads, or the streaming thread itself from
// a downstream call) start and stop the thread through Active and Inactive; only the streaming
// thread calls OnThreadStartPlay and FillBuffer. The loop: OnThreadStartPlay once, then per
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

    // Fills an empty sample. S_OK delivers it; see the loop above for the other answers.
    virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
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
    // Active sends CMD_PAUSE to start production; StopThread sends CMD_STOP, then CMD_EXIT.
    enum Command : DWORD { CMD_PAUSE, CMD_STOP, CMD_EXIT };

    // Where the thread is in a run of production.
    enum class Phase { Idle, Producing, Ended };

    DWORD ThreadProc() override;
    // The pause command: OnThreadStartPlay when idle, then the loop below, unless the stream has
    // ended. Answers the phase afterwards; the caller tests DestroyedFlag before anything else.
    Phase Produce(Phase phase);
    // Produces samples until a command arrives or a stop is requested (S_FALSE), or the stream
    // ends (S_OK: end-of-stream or a refusing downstream; a failure code after a FillBuffer
    // failure).
    HRESULT DoBufferProcessingLoop();
    // The loop's end after FillBuffer answered S_FALSE (end-of-stream, S_OK) or a failure
    // (end-of-stream and EC_ERRORABORT, the failure); S_FALSE instead, quietly, when a stop or a
    // command came in meanwhile. Called with the filter still there and the sample released.
    HRESULT EndAfterFill(HRESULT hrFill);

    CSource* m_pFilter;  // the owner; not counted

  private:
    friend class CSampleStateLock;
    friend class CSource;
    void ClearStopRequest() noexcept;
    // Stops and ends the thread and clears the stop request; used by Inactive, by the filter and
    // by the destructors, never with the state lock held. On the thread itself it only ends
    // production and leaves the request raised; the thread
    // ends once its current call out returns and is reaped by the next call from elsewhere.
    void StopThread() noexcept;

    std::atomic<bool> m_stopRequested{false};
    qz::UniqueHandle m_hStopEvent;  // manual reset; set while a stop is requested
    // Streaming thread only (and its reaper, once it has ended): stopped from inside a call out,
    // so end instead of idling.
    bool m_exitWhenIdle = false;
};
