/*
 * Sets up the sample transport to a connected input pin and then sends samples through it.
 * CheckConnect obtains the IMemInputPin, which CompleteConnect needs to settle on an allocator.
 * GetDeliveryBuffer and Deliver rely on those two pointers, and Active must commit the allocator
 * before buffers can be had. BreakConnect drops both.
 */
#include "dshow_base/output_pin.h"

#include <cstring>

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                               HRESULT* phr, LPCWSTR pName) noexcept
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    hr = pPin->QueryInterface(IID_IMemInputPin, m_pInputPin.put_void());
    if (FAILED(hr) || !m_pInputPin) {
        // A failed query need not have cleared its out-parameter; nothing it left is owned.
        static_cast<void>(m_pInputPin.detach());
        return VFW_E_NO_TRANSPORT;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
    // Dropping our reference would not decommit an allocator that the input pin still holds, so
    // this is done explicitly first.
    if (m_pAllocator) m_pAllocator->Decommit();
    m_pAllocator.reset();
    m_pInputPin.reset();
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin* pReceivePin) {
    (void)pReceivePin;
    return DecideAllocator(m_pInputPin.get(), m_pAllocator.put());
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    if (pPin == nullptr || ppAlloc == nullptr) return E_POINTER;
    *ppAlloc = nullptr;
    ALLOCATOR_PROPERTIES prop;
    // Zeroed so that a pin which states no requirements leaves zeros rather than stack contents
    // for DecideBufferSize.
    std::memset(&prop, 0, sizeof(prop));
    pPin->GetAllocatorRequirements(&prop);  // optional for the input pin; its answer is ignored
    // An alignment of 1 accepts any address; a pin that asked for 16 keeps its 16.
    if (prop.cbAlign == 0) prop.cbAlign = 1;

    // Sizes an allocator and offers it to the input pin; on success it is handed out.
    auto offer = [&](qz::ComPtr<IMemAllocator>& allocator) -> HRESULT {
        HRESULT hr = DecideBufferSize(allocator.get(), &prop);
        // FALSE tells the input pin that the samples are not read-only.
        if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(allocator.get(), FALSE);
        // Our reference passes to the caller. On failure it stays with the ComPtr and *ppAlloc
        // remains null.
        if (SUCCEEDED(hr)) *ppAlloc = allocator.detach();
        return hr;
    };

    qz::ComPtr<IMemAllocator> allocator;
    HRESULT hr = pPin->GetAllocator(allocator.put());
    if (SUCCEEDED(hr) && allocator && SUCCEEDED(offer(allocator))) return S_OK;

    // prop as the first DecideBufferSize left it.
    hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                          allocator.put_void());
    if (SUCCEEDED(hr) && allocator) {
        hr = offer(allocator);
        if (SUCCEEDED(hr)) return S_OK;
    }
    // Success codes that came without an allocator become E_FAIL, so the caller gets S_OK only
    // together with one.
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample) {
    if (ppSample == nullptr) return E_POINTER;
    *ppSample = nullptr;
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    // No start or end time is passed, and flags of 0 leave out AM_GBF_NOWAIT, so the call may
    // wait.
    return m_pAllocator->GetBuffer(ppSample, nullptr, nullptr, 0);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
    if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
    // The answer goes back unchanged. S_FALSE from Receive means the input pin wants no more
    // samples, so callers must test for S_OK and not just for failure.
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::Active() {
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
    // Having no allocator is an error in Active but not here, where there is simply nothing to
    // decommit.
    if (!m_pAllocator) return S_OK;
    return m_pAllocator->Decommit();
}

HRESULT STDMETHODCALLTYPE CBaseOutputPin::ReceiveConnection(IPin* pConnector,
                                                            const AM_MEDIA_TYPE* pmt) noexcept {
    if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
    return VFW_E_INVALID_DIRECTION;
}

// Stream control travels downstream into input pins, so this and the two flush calls below refuse
// without touching any state.
HRESULT STDMETHODCALLTYPE CBaseOutputPin::EndOfStream() noexcept {
    return E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE CBaseOutputPin::BeginFlush() noexcept {
    return E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE CBaseOutputPin::EndFlush() noexcept {
    return E_UNEXPECTED;
}
