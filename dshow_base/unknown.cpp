#include "dshow_base/unknown.h"

namespace {
LONG g_cActiveObjects = 0;  // interlocked only
}  // namespace

CBaseObject::CBaseObject() noexcept {
    InterlockedIncrement(&g_cActiveObjects);
}

CBaseObject::~CBaseObject() {
    InterlockedDecrement(&g_cActiveObjects);
}

LONG CBaseObject::ObjectsActive() noexcept {
    return InterlockedCompareExchange(&g_cActiveObjects, 0, 0);
}

// Without an outer object we are our own owner; the cast relies on INonDelegatingUnknown having
// IUnknown's vtable layout (see unknown.h).
CUnknown::CUnknown(LPCTSTR name, LPUNKNOWN pUnk) noexcept
    : m_pUnknown(pUnk != nullptr
                     ? pUnk
                     : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this))) {
    (void)name;
}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)),
                            ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() noexcept {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() noexcept {
    const LONG lRef = InterlockedDecrement(&m_cRef);
    if (lRef == 0) {
        // A destructor that hands out and drops a reference to itself must not delete us twice.
        InterlockedExchange(&m_cRef, 1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(lRef);
}

HRESULT WINAPI GetInterface(LPUNKNOWN pUnk, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}
