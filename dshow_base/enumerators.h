// The enumerators of the DirectShow base layer, behind factory functions: the pin enumerator of
// a filter and the media type enumerator of a pin.
//
// Each enumerator holds a reference on what it enumerates (the pin's reaches its filter) and
// guards its position with a lock of its own, so any thread may call it. Next, Skip and Clone
// answer VFW_E_ENUM_OUT_OF_SYNC once the filter's pin version (or the pin's media type version)
// changed; Reset resynchronises.
#pragma once

#include <dshow.h>
#include <windows.h>

class CBaseFilter;
class CBasePin;

// A new enumerator over pFilter's pins with one reference in *ppEnum; E_POINTER, E_OUTOFMEMORY.
HRESULT CreatePinEnumerator(CBaseFilter* pFilter, IEnumPins** ppEnum) noexcept;

// A new enumerator over pPin's GetMediaType(int, CMediaType*), stopping at the first answer other
// than S_OK, with one reference in *ppEnum; E_POINTER, E_OUTOFMEMORY. The types it hands out are
// task-memory copies that the caller frees with DeleteMediaType.
HRESULT CreateMediaTypeEnumerator(CBasePin* pPin, IEnumMediaTypes** ppEnum) noexcept;
