// Owners for the Windows test programs: the product's own (win32/owners.h: qz::ComPtr for COM
// references, qz::ComApartment for COM on a thread), and the QueryInterface of a fake that lives on
// the test's stack.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include "win32/owners.h"

namespace qz_test {

using Handle = qz::UniqueHandle;
using View = qz::UniqueView;

// QueryInterface of a fake whose life the test holds (AddRef and Release count nothing): answers
// `self` as IUnknown and as `iid`, nothing else.
template <class I>
HRESULT QueryStackObject(I* self, REFIID iid, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
        *ppv = self;
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

}  // namespace qz_test
