#include "dshow_base/sample_state_lock.h"

#include "dshow_base/source.h"
#include "dshow_base/source_stream.h"

CSampleStateLock::CSampleStateLock(CSourceStream* pStream) noexcept {
    CCritSec* lock = pStream->m_pFilter->pStateLock();
    if (pStream->StopRequested()) return;
    // Whoever holds the lock may be a stop that is about to wait for us.
    if (!lock->LockUnlessSet(pStream->m_hStopEvent.get())) return;
    // A stop requested while we took the lock would wait for our whole sample.
    if (pStream->StopRequested()) {
        lock->Unlock();
        return;
    }
    m_pLock = lock;
}

CSampleStateLock::~CSampleStateLock() {
    if (m_pLock != nullptr) m_pLock->Unlock();
}
