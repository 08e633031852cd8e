// Owning media type value of the DirectShow base layer.
//
// CMediaType is an AM_MEDIA_TYPE that owns its format block (task memory) and its pUnk reference:
// copies are deep and made only by Set (which can fail), the destructor frees both. A fresh
// CMediaType is all zero except bFixedSizeSamples TRUE and lSampleSize 1. operator== compares what
// a media type check compares: majortype, subtype, formattype, cbFormat, and the format bytes when
// cbFormat is not 0 (both blocks must then be present); the sample fields are not compared. Not
// thread-safe: one owner.
//
// The free helpers work on plain AM_MEDIA_TYPEs handed across COM: CreateMediaType/CopyMediaType
// make task-memory deep copies for callers, FreeMediaType frees the contents, DeleteMediaType the
// contents and the struct itself (for types that came from CreateMediaType or an enumerator).
#pragma once

#include <dshow.h>
#include <windows.h>

class CMediaType : public AM_MEDIA_TYPE {
  public:
    CMediaType() noexcept;
    // A deep copy of rt. One whose format block could not be allocated has none and reports
    // E_OUTOFMEMORY through phr (left untouched on success), so phr is required.
    CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) noexcept;
    // Moves hand the format block and the pUnk reference over; they cannot fail. rt is left
    // fresh.
    CMediaType(CMediaType&& rt) noexcept;
    CMediaType& operator=(CMediaType&& rt) noexcept;
    ~CMediaType();

    // A deep copy can run out of memory, so it is never implicit: use Set, which says so.
    CMediaType(const CMediaType&) = delete;
    CMediaType& operator=(const CMediaType&) = delete;
    CMediaType& operator=(const AM_MEDIA_TYPE&) = delete;

    bool operator==(const CMediaType& rt) const noexcept;
    bool operator!=(const CMediaType& rt) const noexcept { return !(*this == rt); }

    // Deep copy (a CMediaType too); S_OK or E_OUTOFMEMORY (this type then keeps no format block).
    HRESULT Set(const AM_MEDIA_TYPE& rt) noexcept;

    void SetType(const GUID* ptype) noexcept { majortype = *ptype; }
    void SetSubtype(const GUID* ptype) noexcept { subtype = *ptype; }
    void SetFormatType(const GUID* ptype) noexcept { formattype = *ptype; }
    void SetTemporalCompression(BOOL bCompressed) noexcept { bTemporalCompression = bCompressed; }
    // A non-zero size makes the samples fixed-size; 0 makes them variable (size kept as it was).
    void SetSampleSize(ULONG sz) noexcept;

    BYTE* Format() const noexcept { return pbFormat; }
    ULONG FormatLength() const noexcept { return cbFormat; }
    // A block of exactly length bytes already held is kept (contents unchanged); any other is
    // freed and replaced by a new, uninitialised one. Null (and no block) when allocation fails
    // or length is 0.
    BYTE* AllocFormatBuffer(ULONG length) noexcept;
    // Frees the contents and returns to the fresh state.
    void InitMediaType() noexcept;

  private:
    void ResetFormatBuffer() noexcept;
};

// Frees the format block and the pUnk reference of mt and zeroes those fields.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) noexcept;
// FreeMediaType, then CoTaskMemFree of the struct. Null is allowed.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) noexcept;
// A task-memory deep copy of *pSrc for a caller to DeleteMediaType; null when out of memory.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) noexcept;
// Deep copy into *pmtTarget, whose old contents are not freed. E_OUTOFMEMORY leaves *pmtTarget
// with no format block; E_POINTER for a null argument.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) noexcept;
