/*
 * Manages the format block and the pUnk reference that an AM_MEDIA_TYPE can hold. The free
 * functions do the copying and freeing, and CMediaType builds on them: Set goes through
 * CopyMediaType, while the destructor, Set, move assignment and InitMediaType go through
 * FreeMediaType. That works only while both pointers are either null or owned, so each path that
 * copies the raw struct must then duplicate, clear or hand over what they point to.
 */
#include "dshow_base/media_type.h"

#include <cstring>

namespace {

// Fresh state: all zero but fixed-size samples of 1 byte.
void SetFresh(AM_MEDIA_TYPE& mt) noexcept {
    std::memset(&mt, 0, sizeof(mt));
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = 1;
}

}  // namespace

void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) noexcept {
    if (mt.pbFormat != nullptr) CoTaskMemFree(mt.pbFormat);
    mt.pbFormat = nullptr;
    mt.cbFormat = 0;
    if (mt.pUnk != nullptr) mt.pUnk->Release();
    mt.pUnk = nullptr;
}

void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) noexcept {
    if (pmt == nullptr) return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) noexcept {
    if (pmtTarget == nullptr || pmtSource == nullptr) return E_POINTER;
    *pmtTarget = *pmtSource;
    // The struct assignment above copied only pointers, so at this point both types share one
    // block until the target gets its own.
    if (pmtSource->cbFormat != 0 && pmtSource->pbFormat != nullptr) {
        pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
        if (pmtTarget->pbFormat == nullptr) {
            pmtTarget->cbFormat = 0;
            // No reference was taken for the target yet. Leaving the copied pointer would make a
            // later FreeMediaType release one that belongs to the source.
            pmtTarget->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
    } else {
        // A length without a block (or a block without a length) describes nothing to copy.
        pmtTarget->pbFormat = nullptr;
        pmtTarget->cbFormat = 0;
    }
    // Done last, so the out-of-memory path has no reference to give back.
    if (pmtTarget->pUnk != nullptr) pmtTarget->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) noexcept {
    if (pSrc == nullptr) return nullptr;
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (pmt == nullptr) return nullptr;
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        // Freeing the struct alone is enough, because a failed copy holds neither a block nor a
        // reference.
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

CMediaType::CMediaType() noexcept : AM_MEDIA_TYPE() {
    SetFresh(*this);
}

// Delegating to the default constructor first matters: Set frees the old contents, so the pointers
// must already be null.
CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) noexcept : CMediaType() {
    const HRESULT hr = Set(rt);
    if (FAILED(hr) && phr != nullptr) *phr = hr;
}

CMediaType::CMediaType(CMediaType&& rt) noexcept : AM_MEDIA_TYPE(rt) {
    // Clears without freeing, since the block and the reference now belong to this object.
    SetFresh(rt);
}

CMediaType& CMediaType::operator=(CMediaType&& rt) noexcept {
    if (&rt != this) {
        FreeMediaType(*this);
        static_cast<AM_MEDIA_TYPE&>(*this) = rt;
        SetFresh(rt);
    }
    return *this;
}

CMediaType::~CMediaType() {
    FreeMediaType(*this);
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt) noexcept {
    // Setting a type to itself must stop here, or the next line would free the block about to be
    // copied.
    if (&rt == static_cast<const AM_MEDIA_TYPE*>(this)) return S_OK;
    FreeMediaType(*this);
    return CopyMediaType(this, &rt);
}

bool CMediaType::operator==(const CMediaType& rt) const noexcept {
    if (!IsEqualGUID(majortype, rt.majortype) || !IsEqualGUID(subtype, rt.subtype) ||
        !IsEqualGUID(formattype, rt.formattype) || cbFormat != rt.cbFormat) {
        return false;
    }
    // With equal lengths of 0 the pointers are not looked at.
    if (cbFormat == 0) return true;
    return pbFormat != nullptr && rt.pbFormat != nullptr &&
           std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0;
}

void CMediaType::SetSampleSize(ULONG sz) noexcept {
    if (sz == 0) {
        bFixedSizeSamples = FALSE;
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = sz;
    }
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) noexcept {
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    if (cbFormat == length && pbFormat != nullptr) return pbFormat;
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (p == nullptr) {
        ResetFormatBuffer();
        return nullptr;
    }
    // Must come before the two assignments, as it nulls both fields. The old bytes are not carried
    // over: going from 88 to 100 bytes gives 100 uninitialised ones.
    ResetFormatBuffer();
    pbFormat = p;
    cbFormat = length;
    return p;
}

// Unlike FreeMediaType, this leaves pUnk alone, so resizing the format keeps the reference.
void CMediaType::ResetFormatBuffer() noexcept {
    if (pbFormat != nullptr) CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

void CMediaType::InitMediaType() noexcept {
    FreeMediaType(*this);
    SetFresh(*this);
}
