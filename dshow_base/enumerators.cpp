/*
 * Implements two COM enumerators on one pattern, for a filter's pins and for a pin's media types.
 * Neither stores a list: each keeps an index and asks its source for the item at that index when
 * called. The source's version, noted at creation, is compared on Next, Skip and Clone, and a
 * difference stops them until Reset adopts the current version and returns to index 0. The factory
 * functions at the end create fresh enumerators, while Clone copies index and version.
 */
#include "dshow_base/enumerators.h"

#include <new>

#include "dshow_base/base_filter.h"
#include "dshow_base/base_pin.h"
#include "dshow_base/lock.h"
#include "dshow_base/media_type.h"
#include "dshow_base/single_interface_object.h"
#include "win32/owners.h"

namespace {

// Hands a new object out with its first reference, or E_OUTOFMEMORY.
template <class Enum, class I>
HRESULT HandOut(Enum* created, I** ppEnum) noexcept {
    if (created == nullptr) return E_OUTOFMEMORY;
    // The object starts with a count of 0, so this makes it 1, owned by the caller. Callers have
    // already checked ppEnum and set *ppEnum to null.
    created->AddRef();
    *ppEnum = created;
    return S_OK;
}

// Walks the pins by index; its reference keeps the filter alive for as long as the enumerator
// exists. A copy inherits the version of its original, not the filter's current one, so it goes
// out of sync at the same change.
class CEnumPins final : public CSingleInterfaceObject<IEnumPins, &IID_IEnumPins> {
  public:
    // pCopy: the enumerator to copy (position and version), or null for a fresh one.
    CEnumPins(CBaseFilter* pFilter, const CEnumPins* pCopy) noexcept
        : m_pFilter(qz::ComPtr<CBaseFilter>::AddRefed(pFilter)),
          m_Position(pCopy != nullptr ? pCopy->m_Position : 0),
          m_Version(pCopy != nullptr ? pCopy->m_Version : pFilter->GetPinVersion()) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) noexcept override {
        if (ppPins == nullptr) return E_POINTER;
        // Without a count, a caller asking for several could not tell how many entries were filled
        // after S_FALSE.
        if (cPins > 1 && pcFetched == nullptr) return E_INVALIDARG;
        if (pcFetched != nullptr) *pcFetched = 0;
        CAutoLock lock(&m_Lock);
        if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        ULONG fetched = 0;
        while (fetched < cPins) {
            // A null pin marks the end. With 3 pins, Next(2) gives 2 and S_OK, the following
            // Next(2) gives 1 and S_FALSE, and after that 0 and S_FALSE.
            CBasePin* pin = m_pFilter->GetPin(m_Position);
            if (pin == nullptr) break;
            m_Position++;
            ppPins[fetched] = static_cast<IPin*>(pin);
            // One reference for each pin handed out; the caller releases it.
            ppPins[fetched]->AddRef();
            fetched++;
        }
        if (pcFetched != nullptr) *pcFetched = fetched;
        return fetched == cPins ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG cPins) noexcept override {
        CAutoLock lock(&m_Lock);
        if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        const int count = m_pFilter->GetPinCount();
        // With 3 pins and position 1, left is 2: Skip(2) moves to 3 with S_OK, while Skip(3) stops
        // at 3 with S_FALSE. Comparing as ULONG before the cast to int keeps a huge cPins from
        // wrapping the position.
        const ULONG left = m_Position < count ? static_cast<ULONG>(count - m_Position) : 0;
        if (cPins > left) {
            m_Position = count;
            return S_FALSE;
        }
        m_Position += static_cast<int>(cPins);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Reset() noexcept override {
        CAutoLock lock(&m_Lock);
        // The version and position change together under the lock, so the next call starts at the
        // first pin of the current set.
        m_Version = m_pFilter->GetPinVersion();
        m_Position = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IEnumPins** ppEnum) noexcept override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = nullptr;
        // Held across the construction, since the copy reads this object's position and version.
        CAutoLock lock(&m_Lock);
        if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        return HandOut(new (std::nothrow) CEnumPins(m_pFilter.get(), this), ppEnum);
    }

  private:
    bool AreWeOutOfSync() const noexcept { return m_Version != m_pFilter->GetPinVersion(); }

    const qz::ComPtr<CBaseFilter> m_pFilter;
    CCritSec m_Lock;
    int m_Position;  // guarded by m_Lock
    LONG m_Version;  // guarded by m_Lock
};

// Walks the types by index. The pin offers no count here, so the end is found only by asking
// GetMediaType until it answers something other than S_OK.
class CEnumMediaTypes final : public CSingleInterfaceObject<IEnumMediaTypes, &IID_IEnumMediaTypes> {
  public:
    CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pCopy) noexcept
        : m_pPin(qz::ComPtr<CBasePin>::AddRefed(pPin)),
          m_Position(pCopy != nullptr ? pCopy->m_Position : 0),
          m_Version(pCopy != nullptr ? pCopy->m_Version : pPin->GetMediaTypeVersion()) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes,
                                   ULONG* pcFetched) noexcept override {
        if (ppMediaTypes == nullptr) return E_POINTER;
        if (cMediaTypes > 1 && pcFetched == nullptr) return E_INVALIDARG;
        if (pcFetched != nullptr) *pcFetched = 0;
        CAutoLock lock(&m_Lock);
        if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        ULONG fetched = 0;
        while (fetched < cMediaTypes) {
            CMediaType mt;
            // A failure code ends the list just like VFW_S_NO_MORE_ITEMS; the caller sees S_FALSE,
            // not the code.
            if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
            // mt is destroyed at the end of each round, so the caller needs a separate copy.
            AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
            if (copy == nullptr) {
                // Types already delivered are not lost. If 3 are asked for and the second copy
                // fails, the caller gets 1 with S_FALSE, and the position stays on the second type
                // for the next call.
                if (fetched == 0) return E_OUTOFMEMORY;
                break;
            }
            ppMediaTypes[fetched++] = copy;
            m_Position++;
        }
        if (pcFetched != nullptr) *pcFetched = fetched;
        return fetched == cMediaTypes ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG cMediaTypes) noexcept override {
        CAutoLock lock(&m_Lock);
        if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        for (ULONG i = 0; i < cMediaTypes; i++) {
            CMediaType mt;
            // Each skipped type is really fetched. With 2 types from position 0, Skip(2) answers
            // S_OK and Skip(3) S_FALSE, both leaving the position at 2.
            if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) return S_FALSE;
            m_Position++;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Reset() noexcept override {
        CAutoLock lock(&m_Lock);
        m_Version = m_pPin->GetMediaTypeVersion();
        m_Position = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** ppEnum) noexcept override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = nullptr;
        CAutoLock lock(&m_Lock);
        if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        // Runs under m_Lock, so the copied position and version belong together.
        return HandOut(new (std::nothrow) CEnumMediaTypes(m_pPin.get(), this), ppEnum);
    }

  private:
    bool AreWeOutOfSync() const noexcept { return m_Version != m_pPin->GetMediaTypeVersion(); }

    const qz::ComPtr<CBasePin> m_pPin;  // its AddRef and Release reach the filter
    CCritSec m_Lock;
    int m_Position;  // guarded by m_Lock
    LONG m_Version;  // guarded by m_Lock
};

}  // namespace

HRESULT CreatePinEnumerator(CBaseFilter* pFilter, IEnumPins** ppEnum) noexcept {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    // pFilter must not be null, because the constructor reads its version at once.
    return HandOut(new (std::nothrow) CEnumPins(pFilter, nullptr), ppEnum);
}

HRESULT CreateMediaTypeEnumerator(CBasePin* pPin, IEnumMediaTypes** ppEnum) noexcept {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    // pPin must not be null here either, and the new enumerator calls its GetMediaType later, from
    // Next and Skip.
    return HandOut(new (std::nothrow) CEnumMediaTypes(pPin, nullptr), ppEnum);
}
