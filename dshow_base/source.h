// CSource: a source filter owning an array of CSourceStream pins (source_stream.h). Its locks and
// threads are CBaseFilter's (base_filter.h).
#pragma once

#include <dshow.h>
#include <windows.h>

#include <atomic>

#include "dshow_base/base_filter.h"
#include "dshow_base/lock.h"

class CSourceStream;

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
