// CBaseOutputPin: an output pin's allocator negotiation and delivery. Locks and connection as for
// every pin (base_pin.h); the streaming thread calls the delivery side.
#pragma once

#include <dshow.h>
#include <windows.h>

#include "dshow_base/base_pin.h"
#include "win32/owners.h"

class CBaseOutputPin : public CBasePin {
  public:
    CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName) noexcept;

    // The receiving pin must offer IMemInputPin.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    // Decides the allocator.
    HRESULT CompleteConnect(IPin* pReceivePin) override;

    // Starts from zeroed properties filled in by the input pin's requirements (cbAlign 0 made 1);
    // tries the input pin's allocator first (DecideBufferSize, then NotifyAllocator) and, if any
    // of that fails, a CLSID_MemoryAllocator of our own with the properties as the first
    // DecideBufferSize left them. The code of the second failure fails the connection.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc,
                                     ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;

    // Streaming thread: an empty sample from the allocator (may block until one is free or the
    // allocator is decommitted), delivery to the input pin and end-of-stream downstream.
    HRESULT GetDeliveryBuffer(IMediaSample** ppSample);
    HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT DeliverEndOfStream();

    // Commit on activation, decommit on deactivation.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // An output pin receives neither connections nor stream control from downstream.
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* pConnector,
                                                const AM_MEDIA_TYPE* pmt) noexcept override;
    HRESULT STDMETHODCALLTYPE EndOfStream() noexcept override;
    HRESULT STDMETHODCALLTYPE BeginFlush() noexcept override;
    HRESULT STDMETHODCALLTYPE EndFlush() noexcept override;

  protected:
    qz::ComPtr<IMemAllocator> m_pAllocator;  // set at connection
    qz::ComPtr<IMemInputPin> m_pInputPin;    // set at connection
};
