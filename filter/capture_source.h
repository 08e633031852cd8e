// The camera filter: a source filter with exactly one output pin, "Output" (CaptureStream).
//
// Threads: CreateInstance runs on the class factory's caller; the destructor on whichever thread
// drops the last reference. That is usually an application thread with the filter stopped and
// the streaming thread gone, but a downstream filter may drop the last reference from inside
// the streaming thread's own call out: CSource's destructor then ends production without
// waiting for that thread, which ends once the call returns (dshow_base/thread.h). Everything else
// a filter does (states, pins, graph membership) is CSource's, under its state lock m_cStateLock,
// which is also the pin's one lock. The filter keeps no state of its own: it holds its pin only
// through the base's pin array, and the pin owns the frame reader.
//
// Beside the video the filter maintains the usage counter "CameraStartup" in the current user's
// registry: raised once at creation, lowered once at destruction (filter/registry_counter.h).
#pragma once

#include <windows.h>

#include <strmif.h>

#include "dshow_base/filter.h"
#include "dshow_base/unknown.h"

// The filter's class, the same value in the factory table and in the registration.
// {3BC04284-8A92-4527-9FC1-377B236E9233}
inline constexpr CLSID CLSID_LingavoxCapture = {
    0x3bc04284, 0x8a92, 0x4527, {0x9f, 0xc1, 0x37, 0x7b, 0x23, 0x6e, 0x92, 0x33}};

// {788B0046-0E63-408B-AE06-B787B7FE1419}
inline constexpr IID IID_IYCSource = {
    0x788b0046, 0x0e63, 0x408b, {0xae, 0x06, 0xb7, 0x87, 0xb7, 0xfe, 0x14, 0x19}};

// The name of the filter's one pin, as the pin reports it and as the registration records it.
inline constexpr wchar_t kCapturePinName[] = L"Output";

// A marker interface: the filter answers queries for it so that a program can tell our camera
// from other video input devices. It has no operations of its own.
struct IYCSource : public IUnknown {};

class CaptureSource final : public CSource, public IQualityControl, public IYCSource {
  public:
    class CaptureStream;  // the output pin, filter/capture_stream.h

    // The factory table's creation function. Returns the filter's non-delegating unknown with no
    // reference taken, or null with the failure in *phr (E_UNEXPECTED when the frame channel
    // cannot be opened, E_OUTOFMEMORY, or the pin's code); *phr is left alone on success.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr) noexcept;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) noexcept override;

    // The camera is a live source. Paused, it delivers nothing and GetState answers
    // VFW_S_CANT_CUE, so that a graph does not wait for a sample to cue; each Run tells the pin
    // its start time and the graph's clock, so that sample times are stream times; a new clock
    // (SetSyncSource) carries the stream time on without a jump. The stream state goes to the
    // pin inside the filter's serialised state changes.
    STDMETHODIMP Pause() noexcept override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) noexcept override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) noexcept override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) noexcept override;

    // Quality messages are accepted and ignored: the camera has no rate to trade for quality.
    STDMETHODIMP Notify(IBaseFilter* sender, Quality q) noexcept override;
    STDMETHODIMP SetSink(IQualityControl* sink) noexcept override;

    // Lowers the usage counter; CSource then deletes the pin, which destroys the reader.
    ~CaptureSource() override;

    CaptureSource(const CaptureSource&) = delete;
    CaptureSource& operator=(const CaptureSource&) = delete;

  private:
    explicit CaptureSource(LPUNKNOWN outer);
    CaptureStream* Stream() const noexcept;  // the one pin; null only while being built
};
