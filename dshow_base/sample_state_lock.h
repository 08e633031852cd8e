// CSampleStateLock: how FillBuffer holds the state lock (the stop hazard in source_stream.h).
#pragma once

#include "dshow_base/lock.h"

class CSourceStream;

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
