// Worker thread with a request/reply channel (the streaming thread of a source pin).
//
// An application thread posts a request with CallWorker and waits for the worker's Reply; the
// worker reads requests with GetRequest (waits) or CheckRequest (looks without waiting and
// without consuming: the request stays for GetRequest). CallWorker calls are serialised by
// m_AccessLock, so at most one request is outstanding. CallWorker returns early with E_FAIL
// (as a DWORD) when the thread is gone or ends without replying; it never waits on a thread
// that no longer exists.
#pragma once

#include <windows.h>

#include "dshow_base/lock.h"

class CAMThread {
  public:
    // Creates the two events; a failure is reported through phr (left untouched on success).
    explicit CAMThread(HRESULT* phr = nullptr) noexcept;
    virtual ~CAMThread();  // waits for the thread (Close)
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Starts the thread running ThreadProc. FALSE if it already exists or cannot be created.
    BOOL Create() noexcept;
    // Posts dwParam and waits for the reply; E_FAIL when there is no thread.
    DWORD CallWorker(DWORD dwParam) noexcept;
    // Worker side.
    void Reply(DWORD dw) noexcept;
    DWORD GetRequest() noexcept;
    BOOL CheckRequest(DWORD* pParam) noexcept;
    HANDLE GetRequestHandle() const noexcept { return m_EventSend; }

    // Waits for the thread to end (it must have been told to) and closes its handle.
    void Close() noexcept;
    BOOL ThreadExists() const noexcept { return m_hThread != nullptr; }

    // Runs on the worker thread, inside a multithreaded COM apartment.
    virtual DWORD ThreadProc() = 0;

    CCritSec m_AccessLock;  // serialises CallWorker

  private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

    HANDLE m_hThread = nullptr;
    HANDLE m_EventSend = nullptr;      // manual reset: set by CallWorker, reset by GetRequest
    HANDLE m_EventComplete = nullptr;  // auto reset: set by Reply
    DWORD m_dwParam = 0;
    DWORD m_dwReturnVal = 0;
};
