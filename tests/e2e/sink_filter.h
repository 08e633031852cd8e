// A minimal renderer of our own for the direct-connection tests: one IBaseFilter with one input
// pin (the tests' shared SinkPin) that accepts RGB24 video, uses the camera's own allocator and
// records every sample it receives. Hand-written so that nothing of a platform renderer (its clock,
// its quality messages, its allocator) is between the camera and the figures.
//
// Two ways of receiving: as fast as samples come (a sink that does not follow any clock), or
// following a clock of its own that starts when the filter runs, as a renderer does: Receive
// holds each sample until its start time.
//
// Threads: the application's (filter and pin calls) and the camera's streaming thread (Receive,
// EndOfStream). The records are written by the streaming thread and read by the application
// once the graph is stopped.
#pragma once

#include <dshow.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "tests/support/owners.h"
#include "tests/support/sink_pin.h"

namespace qz_test {

// 100 ns ticks of the monotonic clock (QueryPerformanceCounter).
int64_t NowTicks();

struct Received {
    int64_t arrivalTicks;  // when Receive was entered
    int64_t clockTicks;    // the sink's reference clock then, or -1 without one
    int64_t shownTicks;    // when the sample was shown (its arrival, or its due time)
    REFERENCE_TIME start, end;
    HRESULT timeResult;
    long length;
    uint8_t firstBytes[3];  // the first pixel of the buffer
    bool discontinuity;
};

class RendererPin;

class SinkFilter : public IBaseFilter {
  public:
    // Holds up to `capacity` records; `followClock` as above.
    SinkFilter(size_t capacity, bool followClock);
    virtual ~SinkFilter();
    SinkFilter(const SinkFilter&) = delete;
    SinkFilter& operator=(const SinkFilter&) = delete;

    IPin* Pin();
    // The records of the samples received since the last Reset; stable once the graph stopped.
    std::vector<Received> Records() const;
    void Reset();
    long EndOfStreams() const;
    // The connection type's VIDEOINFOHEADER, or null when not connected.
    const VIDEOINFOHEADER* Connected() const;
    // Counts the allocator the camera told the pin about, and its properties.
    ALLOCATOR_PROPERTIES AllocatorProperties() const;
    // The next Receive holds the sample `ms` before it returns (a stop ends the hold); the time
    // it returned is StallEnd() afterwards (0 until then).
    void StallNext(DWORD ms) { m_stallMs.store(ms); }
    int64_t StallEnd() const { return m_stallEnd.load(); }
    // While paused, Receive waits for the run, as a renderer that cues its first sample does.
    void BlockWhilePaused(bool block) { m_blockWhilePaused.store(block); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
    STDMETHODIMP_(ULONG) AddRef() noexcept override;
    STDMETHODIMP_(ULONG) Release() noexcept override;
    STDMETHODIMP GetClassID(CLSID* pClassID) noexcept override;
    STDMETHODIMP Stop() noexcept override;
    STDMETHODIMP Pause() noexcept override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) noexcept override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) noexcept override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) noexcept override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) noexcept override;
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) noexcept override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) noexcept override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) noexcept override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) noexcept override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) noexcept override;

  private:
    friend class RendererPin;
    std::atomic<ULONG> m_refs{1};
    RendererPin* m_pin;  // owned
    CRITICAL_SECTION m_lock;
    FILTER_STATE m_state = State_Stopped;
    IFilterGraph* m_graph = nullptr;  // not counted, as the graph holds the filter
    IReferenceClock* m_clock = nullptr;
    bool m_followClock;
    int64_t m_runTicks = 0;
    std::atomic<DWORD> m_stallMs{0};
    std::atomic<int64_t> m_stallEnd{0};
    std::atomic<bool> m_blockWhilePaused{false};
    qz_test::Handle m_running;        // manual reset: set while running
    qz_test::Handle m_flushing;       // manual reset: set while stopped or flushing
    std::vector<Received> m_records;  // capacity reserved at construction
    std::atomic<size_t> m_count{0};
};

}  // namespace qz_test
