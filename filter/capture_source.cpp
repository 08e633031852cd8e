#include "filter/capture_source.h"

#include <new>

#include "channel/event_receiver.h"
#include "filter/capture_stream.h"
#include "filter/registry_counter.h"

CaptureSource::CaptureSource(LPUNKNOWN outer, HRESULT* phr)
    : CSource(L"Source", outer, CLSID_LingavoxCapture, phr) {}

CaptureSource::~CaptureSource() {
    // First, while the pin still exists: the counter counts whole cameras.
    LowerUsageCounter();
}

CUnknown* WINAPI CaptureSource::CreateInstance(LPUNKNOWN outer, HRESULT* phr) noexcept {
    if (phr == nullptr) return nullptr;
    CaptureSource* filter = new (std::nothrow) CaptureSource(outer, phr);
    if (filter == nullptr) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    // From here every way out deletes the filter, whose destructor lowers the counter again.
    RaiseUsageCounter();

    EventReceiver* reader = new (std::nothrow) EventReceiver();
    if (reader == nullptr) {
        *phr = E_OUTOFMEMORY;
        delete filter;
        return nullptr;
    }
    const HRESULT channel = reader->OpenChannel();
    if (FAILED(channel)) {
        *phr = channel;  // E_UNEXPECTED, or E_OUTOFMEMORY for the mutex owner
        reader->Destroy();
        delete filter;
        return nullptr;
    }

    HRESULT pinResult = S_OK;
    // The pin enters itself in the filter's pin array; from then on the filter owns it.
    CaptureStream* pin = new (std::nothrow) CaptureStream(L"Stream", &pinResult, filter, L"Output");
    if (pin == nullptr) {
        *phr = E_OUTOFMEMORY;
        reader->Destroy();
        delete filter;
        return nullptr;
    }
    // The pin owns the reader from here, also on the failure path below.
    pin->SetOutputFormat(666666, 1980, 1080);
    pin->ResetFrameClock();
    pin->SetReader(reader);
    if (FAILED(pinResult)) {
        *phr = pinResult;
        delete pin;  // destroys the reader and leaves the pin array
        delete filter;
        return nullptr;
    }
    return filter;
}

STDMETHODIMP CaptureSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    if (riid == IID_IYCSource) return GetInterface(static_cast<IYCSource*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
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
