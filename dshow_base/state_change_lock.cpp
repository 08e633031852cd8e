#include "dshow_base/state_change_lock.h"

CStateChangeLock::CStateChangeLock(CBaseFilter* pFilter) noexcept {
    CCritSec* lock = &pFilter->m_StateChangeLock;
    const HANDLE stop = pFilter->CallerStopEvent();
    if (stop == nullptr) {
        lock->Lock();
        m_pLock = lock;
        return;
    }
    // The holder is either a short state change or a stop that raised this thread's request and
    // waits for it to return.
    if (lock->LockUnlessSet(stop)) m_pLock = lock;
}

CStateChangeLock::~CStateChangeLock() {
    if (m_pLock != nullptr) m_pLock->Unlock();
}
