// CBasePin, the base of the layer's pins: IPin whole and IQualityControl. CBaseOutputPin
// (output_pin.h) and CSourceStream (source_stream.h) build on it; the enumerators are in
// enumerators.h.
//
// A pin has no reference count of its own: AddRef/Release go to its filter, which owns it.
// The pin's lock (m_pLock, for CSourceStream the filter's state lock) guards the connection
// (m_Connected, m_mt, m_pAllocator, m_pInputPin). Connections change only while the filter is
// stopped, so the streaming thread reads them without the lock.
#pragma once

#include <dshow.h>
#include <windows.h>

#include <memory>

#include "dshow_base/lock.h"
#include "dshow_base/media_type.h"
#include "dshow_base/unknown.h"
#include "win32/owners.h"

class CBaseFilter;

class CBasePin : public CUnknown, public IPin, public IQualityControl {
  public:
    // pName is copied. pLock guards the connection; it is usually the filter's lock.
    CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
             LPCWSTR pName, PIN_DIRECTION dir) noexcept;

    DECLARE_IUNKNOWN
    // IPin, IQualityControl, then CUnknown.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override;
    // Forward to the filter, which owns the pin.
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() noexcept override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() noexcept override;

    // IPin. Connect tries a fully specified pmt as it stands; otherwise each of our enumerated
    // types, then each of the receiver's, that matches a partial pmt. Connect and Disconnect
    // answer VFW_E_NOT_STOPPED unless the filter is stopped. ReceiveConnection and the stream
    // control calls are the output pin's: every pin of the layer is one.
    HRESULT STDMETHODCALLTYPE Connect(IPin* pReceivePin,
                                      const AM_MEDIA_TYPE* pmt) noexcept override;
    HRESULT STDMETHODCALLTYPE Disconnect() noexcept override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pPin) noexcept override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* pInfo) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* pPinDir) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* Id) noexcept override;
    // S_OK when CheckMediaType accepts the type, else S_FALSE.
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) noexcept override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** ppEnum) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** apPin, ULONG* nPin) noexcept override;
    // S_OK: nothing downstream of a source needs the segment.
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                         double dRate) noexcept override;

    // IQualityControl: Notify answers E_NOTIMPL, SetSink S_OK; a pin that takes quality
    // messages overrides both.
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* pSelf, Quality q) noexcept override;
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* piqc) noexcept override;

    // Connection procedure hooks, called with m_pLock held.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // Copies the accepted type into m_mt; E_OUTOFMEMORY if its format block cannot be copied.
    HRESULT SetMediaType(const CMediaType* pmt);
    // The type at a position: S_OK, VFW_S_NO_MORE_ITEMS past the end, E_INVALIDARG below 0.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;
    // The peer must have the other direction.
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT BreakConnect() = 0;
    virtual HRESULT CompleteConnect(IPin* pReceivePin) = 0;

    // Called by the filter for connected pins with its state changes serialised: Active under
    // its state lock, Inactive without it (so that it may wait for a thread).
    virtual HRESULT Active();
    virtual HRESULT Inactive();

    BOOL IsConnected() const noexcept { return m_Connected ? TRUE : FALSE; }
    BOOL IsStopped() const noexcept;
    LPWSTR Name() const noexcept { return m_pName.get(); }

    // Bumped when the set of offered types changes; media type enumerators then answer out of
    // sync.
    LONG GetMediaTypeVersion() const noexcept;
    void IncrementTypeVersion() noexcept;

  protected:
    HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    void DisconnectInternal();

    std::unique_ptr<WCHAR[]> m_pName;
    // Guarded by *m_pLock. The filter disconnects its pins before it goes; a pin destroyed while
    // still connected drops its peer with it.
    qz::ComPtr<IPin> m_Connected;
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;
    CBaseFilter* m_pFilter;  // the owner; not counted
    LONG m_TypeVersion = 1;  // interlocked
    CMediaType m_mt;         // the connection type; guarded by *m_pLock
};
