/*
 * Runs the connection side of a DirectShow pin: finding a media type both ends accept, recording
 * the peer and the type, and undoing that on failure. Connect takes the pin's lock and enters
 * AgreeMediaType, which tries one complete type or feeds enumerated candidates through
 * TryMediaTypes. Both routes end in AttemptConnection, where m_Connected is set and the virtual
 * hooks of derived pins are called in a fixed order. ConnectedTo and ConnectionMediaType read that
 * state under the same lock, and DisconnectInternal clears it.
 */
#include "dshow_base/base_pin.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "dshow_base/base_filter.h"
#include "dshow_base/enumerators.h"

namespace {

// One null GUID is enough to make a type partial, so it selects among enumerated types instead of
// being offered as it stands. A video type with subtype RGB32 but formattype GUID_NULL is partial,
// for example.
bool IsPartial(const AM_MEDIA_TYPE& mt) noexcept {
    return IsEqualGUID(mt.majortype, GUID_NULL) || IsEqualGUID(mt.subtype, GUID_NULL) ||
           IsEqualGUID(mt.formattype, GUID_NULL);
}

// Whether a candidate type fits what a caller specified: every GUID the caller set must match,
// and a format block it gave must match byte for byte.
bool MatchesPartial(const AM_MEDIA_TYPE& candidate, const AM_MEDIA_TYPE& partial) noexcept {
    if (!IsEqualGUID(partial.majortype, GUID_NULL) &&
        !IsEqualGUID(partial.majortype, candidate.majortype)) {
        return false;
    }
    if (!IsEqualGUID(partial.subtype, GUID_NULL) &&
        !IsEqualGUID(partial.subtype, candidate.subtype)) {
        return false;
    }
    if (!IsEqualGUID(partial.formattype, GUID_NULL)) {
        if (!IsEqualGUID(partial.formattype, candidate.formattype)) return false;
        // The format block counts only when a format type was named. Sizes are compared first, so
        // memcmp stays within the candidate's block, and a nonzero size with a null pointer is a
        // mismatch.
        if (partial.cbFormat != 0) {
            if (partial.cbFormat != candidate.cbFormat || partial.pbFormat == nullptr ||
                candidate.pbFormat == nullptr ||
                std::memcmp(partial.pbFormat, candidate.pbFormat, partial.cbFormat) != 0) {
                return false;
            }
        }
    }
    return true;
}

// Answers that only say "this type will not do"; a connection that fails with nothing more
// telling reports VFW_E_NO_ACCEPTABLE_TYPES.
bool IsTypeRefusal(HRESULT hr) noexcept {
    // The search loops drop these codes, so a plain refusal of a later candidate does not
    // overwrite a more telling error from an earlier one.
    return hr == E_FAIL || hr == S_FALSE || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED ||
           hr == VFW_E_NO_ACCEPTABLE_TYPES;
}

}  // namespace

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName, PIN_DIRECTION dir) noexcept
    : CUnknown(pObjectName, nullptr), m_dir(dir), m_pLock(pLock), m_pFilter(pFilter) {
    if (pName != nullptr) {
        // The count includes the terminator, so "Out" takes 4 characters. *phr is written only on
        // failure; the caller must set it to a success code beforehand.
        const size_t n = wcslen(pName) + 1;
        m_pName.reset(new (std::nothrow) WCHAR[n]);
        if (m_pName) {
            wmemcpy(m_pName.get(), pName, n);
        } else if (phr != nullptr) {
            *phr = E_OUTOFMEMORY;
        }
    }
}

HRESULT STDMETHODCALLTYPE CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    // The casts matter: with several base interfaces, each has its own vtable pointer inside the
    // object, and the caller must get the matching one.
    if (IsEqualIID(riid, IID_IPin)) return GetInterface(static_cast<IPin*>(this), ppv);
    if (IsEqualIID(riid, IID_IQualityControl)) {
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingAddRef() noexcept {
    // A client that holds only a pin thereby keeps the whole filter alive.
    return m_pFilter->AddRef();
}

ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingRelease() noexcept {
    return m_pFilter->Release();
}

BOOL CBasePin::IsStopped() const noexcept {
    return m_pFilter->IsStopped();
}

LONG CBasePin::GetMediaTypeVersion() const noexcept {
    // Reads the value atomically: exchanging 0 for 0 never changes it. The const_cast is there
    // because the function takes a non-const pointer.
    return InterlockedCompareExchange(const_cast<LONG*>(&m_TypeVersion), 0, 0);
}

void CBasePin::IncrementTypeVersion() noexcept {
    InterlockedIncrement(&m_TypeVersion);
}

HRESULT STDMETHODCALLTYPE CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) noexcept {
    if (pReceivePin == nullptr) return E_POINTER;
    // Held for the whole negotiation, so the helpers and hooks below run under it, and another
    // thread cannot connect or disconnect this pin halfway through.
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    CMediaType wanted;
    const CMediaType* pWanted = nullptr;
    if (pmt != nullptr) {
        const HRESULT hr = wanted.Set(*pmt);
        if (FAILED(hr)) return hr;
        pWanted = &wanted;
    }
    return AgreeMediaType(pReceivePin, pWanted);
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
    // A complete type gets a single attempt, and its error code goes back to the caller
    // unfiltered.
    if (pmt != nullptr && !IsPartial(*pmt)) return AttemptConnection(pReceivePin, pmt);

    // Ours first: a source knows exactly what it can produce.
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    // Round 0 walks this pin's types and round 1 the receiver's. An end that cannot enumerate is
    // passed over, and the last telling failure of either round is returned if nothing connects.
    for (int i = 0; i < 2; i++) {
        qz::ComPtr<IEnumMediaTypes> types;
        HRESULT hr =
            i == 0 ? EnumMediaTypes(types.put()) : pReceivePin->EnumMediaTypes(types.put());
        if (FAILED(hr) || !types) continue;
        hr = TryMediaTypes(pReceivePin, pmt, types.get());
        types.reset();
        if (SUCCEEDED(hr)) return S_OK;
        if (!IsTypeRefusal(hr)) hrFailure = hr;
    }
    return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
    // Reported as a plain refusal, so AgreeMediaType carries on with the other enumerator.
    if (FAILED(pEnum->Reset())) return VFW_E_NO_ACCEPTABLE_TYPES;
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* pFetched = nullptr;
        ULONG fetched = 0;
        // S_FALSE means no more types; a failure (out of sync) ends the attempt as well.
        if (pEnum->Next(1, &pFetched, &fetched) != S_OK || pFetched == nullptr) break;
        HRESULT hr = S_OK;
        // The candidate has its own copy, so the fetched type can be freed right away, ahead of
        // the exits and the continue below, which would otherwise leak it.
        CMediaType candidate(*pFetched, &hr);
        DeleteMediaType(pFetched);
        if (FAILED(hr)) return hr;
        if (pmt != nullptr && !MatchesPartial(candidate, *pmt)) continue;
        hr = AttemptConnection(pReceivePin, &candidate);
        if (SUCCEEDED(hr)) return S_OK;
        if (!IsTypeRefusal(hr)) hrFailure = hr;
    }
    return hrFailure;
}

HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
    // BreakConnect also runs when this first check fails, so an override must cope with a
    // connection that was never completed.
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    // Anything but S_OK refuses the type. S_FALSE would pass a SUCCEEDED test, so it is caught
    // here and turned into VFW_E_TYPE_NOT_ACCEPTED.
    if (hr != S_OK) {
        BreakConnect();
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Takes a reference on the peer before it is called, so the peer already finds this pin
    // connected if it calls back from ReceiveConnection.
    m_Connected = qz::ComPtr<IPin>::AddRefed(pReceivePin);
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
        hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
        if (SUCCEEDED(hr)) {
            hr = CompleteConnect(pReceivePin);
            if (SUCCEEDED(hr)) return S_OK;
            // The peer accepted and holds its half of the connection by now; without this call it
            // would stay connected to a pin that has given up.
            pReceivePin->Disconnect();
        }
    }
    DisconnectInternal();
    return FAILED(hr) ? hr : E_FAIL;
}

void CBasePin::DisconnectInternal() {
    // Runs first so that an override can still reach the peer and the agreed type. Both callers
    // hold m_pLock.
    BreakConnect();
    m_Connected.reset();
    m_mt.InitMediaType();
}

HRESULT STDMETHODCALLTYPE CBasePin::Disconnect() noexcept {
    CAutoLock lock(m_pLock);
    // Tested before the connection, so an unconnected pin of a running filter answers
    // VFW_E_NOT_STOPPED, not S_FALSE.
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (!m_Connected) return S_FALSE;
    DisconnectInternal();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::ConnectedTo(IPin** pPin) noexcept {
    if (pPin == nullptr) return E_POINTER;
    // The caller's reference is taken under the lock, so a Disconnect on another thread cannot
    // release the peer in between. The caller releases it.
    CAutoLock lock(m_pLock);
    *pPin = qz::ComPtr<IPin>::AddRefed(m_Connected.get()).detach();
    return *pPin != nullptr ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT STDMETHODCALLTYPE CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) noexcept {
    if (pmt == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_Connected) {
        // Leaves a defined, empty type, so a caller that frees it regardless finds no format
        // block.
        std::memset(pmt, 0, sizeof(*pmt));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryPinInfo(PIN_INFO* pInfo) noexcept {
    if (pInfo == nullptr) return E_POINTER;
    pInfo->pFilter = static_cast<IBaseFilter*>(m_pFilter);
    // This reference belongs to the caller, who must release pFilter.
    pInfo->pFilter->AddRef();
    pInfo->achName[0] = L'\0';
    if (m_pName) {
        // wcsncpy adds no terminator when the name fills the space, hence the explicit one. With
        // MAX_PIN_NAME at 128, at most 127 characters are kept.
        wcsncpy(pInfo->achName, m_pName.get(), MAX_PIN_NAME - 1);
        pInfo->achName[MAX_PIN_NAME - 1] = L'\0';
    }
    pInfo->dir = m_dir;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) noexcept {
    if (pPinDir == nullptr) return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryId(LPWSTR* Id) noexcept {
    if (Id == nullptr) return E_POINTER;
    const WCHAR* name = m_pName ? m_pName.get() : L"";
    // The id is the full name, not cut to MAX_PIN_NAME as in QueryPinInfo. It lies in task memory,
    // which the caller frees with CoTaskMemFree.
    const size_t n = wcslen(name) + 1;
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
    if (*Id == nullptr) return E_OUTOFMEMORY;
    wmemcpy(*Id, name, n);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) noexcept {
    if (pmt == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    CMediaType mt(*pmt, &hr);
    if (FAILED(hr)) return hr;
    // Failure codes from the check are flattened to S_FALSE too; only a failed copy of the type is
    // reported as an error.
    return CheckMediaType(&mt) == S_OK ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) noexcept {
    return CreateMediaTypeEnumerator(this, ppEnum);
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryInternalConnections(IPin** apPin, ULONG* nPin) noexcept {
    (void)apPin;
    (void)nPin;
    // By IPin convention this answer means that each input pin connects to all output pins.
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                               double dRate) noexcept {
    (void)tStart;
    (void)tStop;
    (void)dRate;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::Notify(IBaseFilter* pSelf, Quality q) noexcept {
    (void)pSelf;
    (void)q;
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CBasePin::SetSink(IQualityControl* piqc) noexcept {
    (void)piqc;
    return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
    // pmt must not be null.
    return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
    PIN_DIRECTION dir = m_dir;  // a peer that answers S_OK without a direction is refused
    const HRESULT hr = pPin->QueryDirection(&dir);
    if (FAILED(hr)) return hr;
    // Equal directions are refused: an output pin offered another output pin gets
    // VFW_E_INVALID_DIRECTION.
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::Active() {
    return S_OK;
}

HRESULT CBasePin::Inactive() {
    return S_OK;
}
