// Critical sections for the DirectShow base layer.
//
// CCritSec wraps a CRITICAL_SECTION: recursive on one thread, never copied. The filter's state
// lock (CSource::m_cStateLock) is one of these; see pin.h for how the streaming thread enters it
// without blocking a stop. CAutoLock holds a CCritSec for a scope.
#pragma once

#include <windows.h>

class CCritSec {
  public:
    CCritSec() noexcept { InitializeCriticalSection(&m_cs); }
    ~CCritSec() { DeleteCriticalSection(&m_cs); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() noexcept { EnterCriticalSection(&m_cs); }
    void Unlock() noexcept { LeaveCriticalSection(&m_cs); }
    // Enters without waiting; true when the section is now held (once more) by this thread.
    bool TryLock() noexcept { return TryEnterCriticalSection(&m_cs) != FALSE; }
    // Enters unless stop is set while another thread holds the section: that holder may be
    // waiting for the caller, so it looks again every 1 ms and gives up at once on the event.
    // True when the section is now held.
    bool LockUnlessSet(HANDLE stop) noexcept {
        for (;;) {
            if (TryLock()) return true;
            if (WaitForSingleObject(stop, 1) == WAIT_OBJECT_0) return false;
        }
    }

  private:
    CRITICAL_SECTION m_cs{};
};

class CAutoLock {
  public:
    explicit CAutoLock(CCritSec* plock) noexcept : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

  private:
    CCritSec* m_pLock;
};
