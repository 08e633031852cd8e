// Worker thread with a request/reply channel (the streaming thread of a source pin).
//
// An application thread posts a request with CallWorker and waits for the worker's Reply; the
// worker reads requests with GetRequest (waits) or CheckRequest (looks without waiting and
// without consuming: the request stays for GetRequest). CallWorker calls are serialised by
// m_AccessLock, so at most one request is outstanding. A request is a command number, a reply an
// HRESULT. CallWorker returns early with E_FAIL when the thread is gone or ends without replying;
// it never waits on a thread that no longer exists, and never on the calling thread itself.
//
// What a wait for the worker is bounded by: the worker looks for requests only between pieces
// of its own work, so CallWorker and Close wait as long as the worker's current call out takes
// (for a streaming thread: FillBuffer, or the downstream's GetBuffer or Receive). Their callers
// must not hold a lock that such a call out may want; a filter graph stops the downstream
// filters first, which releases a Receive or GetBuffer that blocks.
//
// The object may be destroyed on its own worker thread (the last reference of a COM object
// dropped from inside one of the worker's calls out). The destructor then does not wait: it
// raises the flag that DestroyedFlag points to and closes the thread's handle; the worker reads
// that flag through its own copy of the pointer after every call out and, once it is raised,
// returns without touching the object again. The worker holds a reference on the module that
// contains its code until it has ended, so the module cannot be unloaded under it.
#pragma once

#include <windows.h>

#include <atomic>

#include "dshow_base/lock.h"
#include "win32/owners.h"

class CAMThread {
  public:
    // Creates the two events; a failure is reported through phr (left untouched on success).
    explicit CAMThread(HRESULT* phr = nullptr) noexcept;
    // Waits for the thread (Close); on the thread itself, detaches it instead (see above).
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Starts the thread running ThreadProc. FALSE if it already exists or cannot be created.
    BOOL Create() noexcept;
    // Posts dwParam and waits for the reply; E_FAIL when there is no thread, when it ends
    // without replying, or when called on the thread itself.
    HRESULT CallWorker(DWORD dwParam) noexcept;
    // Worker side. CheckRequest: whether a request is waiting for GetRequest.
    void Reply(HRESULT hr) noexcept;
    DWORD GetRequest() noexcept;
    bool CheckRequest() noexcept;
    HANDLE GetRequestHandle() const noexcept { return m_EventSend.get(); }

    // Waits for the thread to end (it must have been told to) and closes its handle. Does
    // nothing on the thread itself, which cannot wait for its own end.
    void Close() noexcept;
    BOOL ThreadExists() const noexcept { return m_hThread.get() != nullptr; }
    // Whether the caller runs on this object's thread.
    bool IsCurrentThread() const noexcept;

    // Runs on the worker thread, inside a multithreaded COM apartment.
    virtual DWORD ThreadProc() = 0;

    CCritSec m_AccessLock;  // serialises CallWorker

  protected:
    // Worker thread only: raised once the object has been destroyed on this thread. Keep the
    // pointer in a local at the start of ThreadProc and test it after every call out.
    const bool* DestroyedFlag() const noexcept { return m_pDestroyed; }

  private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

    qz::UniqueHandle m_hThread;
    std::atomic<DWORD> m_ThreadId{0};  // 0 while there is no thread
    bool* m_pDestroyed = nullptr;      // on the worker's stack; worker thread only
    qz::UniqueHandle m_EventSend;      // manual reset: set by CallWorker, reset by GetRequest
    qz::UniqueHandle m_EventComplete;  // auto reset: set by Reply
    DWORD m_dwParam = 0;
    HRESULT m_hrReply = S_OK;
};
