// CStateChangeLock: how a filter's state changes are serialised (see base_filter.h for the two
// locks).
#pragma once

#include "dshow_base/base_filter.h"
#include "dshow_base/lock.h"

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
