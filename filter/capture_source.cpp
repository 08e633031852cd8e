#include "filter/capture_source.h"

#include <memory>
#include <new>
#include <utility>

#include "channel/event_receiver.h"
#include "filter/capture_stream.h"
#include "filter/registry_counter.h"
#include "filter/video_format.h"

CaptureSource::CaptureSource(LPUNKNOWN outer) : CSource(L"Source", outer, CLSID_LingavoxCapture) {}

CaptureSource::~CaptureSource() {
    // First, while the pin still exists: the counter counts whole cameras.
    LowerUsageCounter();
}

CUnknown* WINAPI CaptureSource::CreateInstance(LPUNKNOWN outer, HRESULT* phr) noexcept {
    if (phr == nullptr) return nullptr;
    // The locals release in reverse order on every way out: the pin (which destroys the reader
    // it holds and leaves the pin array), the reader while no pin holds it, then the filter,
    // whose destructor lowers the counter again.
    std::unique_ptr<CaptureSource> filter(new (std::nothrow) CaptureSource(outer));
    if (!filter) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    RaiseUsageCounter();

    auto* const opening = new (std::nothrow) EventReceiver();
    if (opening == nullptr) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    qz::ReceiverPtr reader(opening);
    // A channel that cannot be opened now (a name taken by another kind of object, an access
    // list that keeps this user out, a file-backed section) does not fail the creation: an
    // application would report a broken camera. The reader shows black and opens the channel
    // once the obstacle is gone. Only a failed allocation fails the creation.
    if (opening->OpenChannel() == E_OUTOFMEMORY) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }

    HRESULT pinResult = S_OK;
    std::unique_ptr<CaptureStream> pin(
        new (std::nothrow) CaptureStream(L"Stream", &pinResult, filter.get(), kCapturePinName));
    if (!pin) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    pin->SetOutputFormat(qz::kDefaultAvgTimePerFrame, qz::kDefaultWidth, qz::kDefaultHeight);
    pin->ResetFrameClock();
    // The pin owns the reader from here, also on the failure path below.
    pin->SetReader(std::move(reader));
    if (FAILED(pinResult)) {
        *phr = pinResult;
        return nullptr;
    }
    // The pin entered itself in the filter's pin array, which owns it from now on.
    static_cast<void>(pin.release());
    return filter.release();
}

STDMETHODIMP CaptureSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    if (riid == IID_IYCSource) return GetInterface(static_cast<IYCSource*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

CaptureSource::CaptureStream* CaptureSource::Stream() const noexcept {
    // The one pin is the CaptureStream that CreateInstance made; no other pin is ever added.
    return PublishedPins() > 0
               ? static_cast<CaptureStream*>(PinAt(0))  // NOLINT(*-static-cast-downcast)
               : nullptr;
}

STDMETHODIMP CaptureSource::Pause() noexcept {
    CStateChangeLock change(this);
    if (!change.Held()) return VFW_E_WRONG_STATE;
    CaptureStream* const stream = Stream();
    // Before the streaming thread starts, which reads the stream's state at once.
    if (stream != nullptr && m_State == State_Stopped) stream->BeginSession();
    if (stream != nullptr && m_State == State_Running) stream->PauseStream();
    return CSource::Pause();
}

STDMETHODIMP CaptureSource::Run(REFERENCE_TIME tStart) noexcept {
    CStateChangeLock change(this);
    if (!change.Held()) return VFW_E_WRONG_STATE;
    const bool wasRunning = m_State == State_Running;
    const HRESULT hr = CSource::Run(tStart);  // through Pause when stopped
    CaptureStream* const stream = Stream();
    if (SUCCEEDED(hr) && !wasRunning && stream != nullptr) {
        qz::ComPtr<IReferenceClock> clock;
        {
            CAutoLock lock(m_pLock);
            clock = qz::ComPtr<IReferenceClock>::AddRefed(m_pClock.get());
        }
        stream->RunStream(tStart, clock.get());
    }
    return hr;
}

STDMETHODIMP CaptureSource::GetState(DWORD dwMSecs, FILTER_STATE* State) noexcept {
    const HRESULT hr = CSource::GetState(dwMSecs, State);
    return hr == S_OK && *State == State_Paused ? VFW_S_CANT_CUE : hr;
}

STDMETHODIMP CaptureSource::SetSyncSource(IReferenceClock* pClock) noexcept {
    // Under the state-change lock, so that a clock change and a Run do not cross.
    CStateChangeLock change(this);
    const HRESULT hr = CSource::SetSyncSource(pClock);
    CaptureStream* const stream = Stream();
    if (SUCCEEDED(hr) && stream != nullptr) stream->ChangeClock(pClock);
    return hr;
}

STDMETHODIMP CaptureSource::Notify(IBaseFilter* sender, Quality q) noexcept {
    (void)sender;
    (void)q;
    return S_OK;
}

STDMETHODIMP CaptureSource::SetSink(IQualityControl* sink) noexcept {
    (void)sink;
    return S_OK;
}
