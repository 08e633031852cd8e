#include <new>

#include "dshow_base/pin.h"

// ---- CEnumPins -------------------------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* pFilter, const CEnumPins* pEnumPins) noexcept
    : m_pFilter(pFilter),
      m_Position(pEnumPins != nullptr ? pEnumPins->m_Position : 0),
      m_Version(pEnumPins != nullptr ? pEnumPins->m_Version : pFilter->GetPinVersion()) {
    m_pFilter->AddRef();
}

CEnumPins::~CEnumPins() {
    m_pFilter->Release();
}

HRESULT STDMETHODCALLTYPE CEnumPins::QueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumPins) || IsEqualIID(riid, IID_IUnknown)) {
        return GetInterface(static_cast<IEnumPins*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CEnumPins::AddRef() noexcept {
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG STDMETHODCALLTYPE CEnumPins::Release() noexcept {
    const LONG ref = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (ref == 0) delete this;
    return static_cast<ULONG>(ref);
}

bool CEnumPins::AreWeOutOfSync() const noexcept {
    return m_Version != m_pFilter->GetPinVersion();
}

HRESULT STDMETHODCALLTYPE CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) noexcept {
    if (ppPins == nullptr) return E_POINTER;
    if (cPins > 1 && pcFetched == nullptr) return E_INVALIDARG;
    if (pcFetched != nullptr) *pcFetched = 0;
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG fetched = 0;
    while (fetched < cPins) {
        CBasePin* pin = m_pFilter->GetPin(m_Position);
        if (pin == nullptr) break;
        m_Position++;
        ppPins[fetched] = static_cast<IPin*>(pin);
        ppPins[fetched]->AddRef();
        fetched++;
    }
    if (pcFetched != nullptr) *pcFetched = fetched;
    return fetched == cPins ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CEnumPins::Skip(ULONG cPins) noexcept {
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    const int count = m_pFilter->GetPinCount();
    const ULONG left = m_Position < count ? static_cast<ULONG>(count - m_Position) : 0;
    if (cPins > left) {
        m_Position = count;
        return S_FALSE;
    }
    m_Position += static_cast<int>(cPins);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CEnumPins::Reset() noexcept {
    CAutoLock lock(&m_Lock);
    m_Version = m_pFilter->GetPinVersion();
    m_Position = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CEnumPins::Clone(IEnumPins** ppEnum) noexcept {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
    return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- CEnumMediaTypes -------------------------------------------------------------------------

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pEnumMediaTypes) noexcept
    : m_pPin(pPin),
      m_Position(pEnumMediaTypes != nullptr ? pEnumMediaTypes->m_Position : 0),
      m_Version(pEnumMediaTypes != nullptr ? pEnumMediaTypes->m_Version
                                           : pPin->GetMediaTypeVersion()) {
    static_cast<IPin*>(m_pPin)->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes() {
    static_cast<IPin*>(m_pPin)->Release();
}

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumMediaTypes) || IsEqualIID(riid, IID_IUnknown)) {
        return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CEnumMediaTypes::AddRef() noexcept {
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG STDMETHODCALLTYPE CEnumMediaTypes::Release() noexcept {
    const LONG ref = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (ref == 0) delete this;
    return static_cast<ULONG>(ref);
}

bool CEnumMediaTypes::AreWeOutOfSync() const noexcept {
    return m_Version != m_pPin->GetMediaTypeVersion();
}

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes,
                                                ULONG* pcFetched) noexcept {
    if (ppMediaTypes == nullptr) return E_POINTER;
    if (cMediaTypes > 1 && pcFetched == nullptr) return E_INVALIDARG;
    if (pcFetched != nullptr) *pcFetched = 0;
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG fetched = 0;
    while (fetched < cMediaTypes) {
        CMediaType mt;
        if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
        AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
        if (copy == nullptr) {
            if (fetched == 0) return E_OUTOFMEMORY;
            break;
        }
        ppMediaTypes[fetched++] = copy;
        m_Position++;
    }
    if (pcFetched != nullptr) *pcFetched = fetched;
    return fetched == cMediaTypes ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Skip(ULONG cMediaTypes) noexcept {
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    for (ULONG i = 0; i < cMediaTypes; i++) {
        CMediaType mt;
        if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) return S_FALSE;
        m_Position++;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Reset() noexcept {
    CAutoLock lock(&m_Lock);
    m_Version = m_pPin->GetMediaTypeVersion();
    m_Position = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) noexcept {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    *ppEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
    return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}
