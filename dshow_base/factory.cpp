#include "dshow_base/factory.h"

#include <memory>
#include <new>

#include "win32/owners.h"

HINSTANCE g_hInst = nullptr;

namespace {
LONG g_cServerLocks = 0;  // interlocked only
}  // namespace

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate) noexcept : m_pTemplate(pTemplate) {}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid,
                                                        void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // COM aggregation: an outer object may only ask for the inner IUnknown.
    if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;

    HRESULT hr = S_OK;
    // Owned here until its reference count is in charge: an object that came back with a failure
    // code is deleted through its virtual destructor.
    std::unique_ptr<CUnknown> created(m_pTemplate->CreateInstance(pUnkOuter, &hr));
    if (!created) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    CUnknown* const pObj = created.release();
    // The query's own reference is the one handed out; ours only keeps the object alive across
    // the query, and its release destroys an object that did not offer riid.
    pObj->NonDelegatingAddRef();
    hr = pObj->NonDelegatingQueryInterface(riid, ppv);
    pObj->NonDelegatingRelease();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL fLock) noexcept {
    if (fLock) {
        InterlockedIncrement(&g_cServerLocks);
    } else {
        InterlockedDecrement(&g_cServerLocks);
    }
    return S_OK;
}

LONG CClassFactory::ServerLocks() noexcept {
    return InterlockedCompareExchange(&g_cServerLocks, 0, 0);
}

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv) noexcept {
    (void)pv;
    switch (ulReason) {
        case DLL_PROCESS_ATTACH:
            DisableThreadLibraryCalls(hInstance);
            g_hInst = hInstance;
            for (int i = 0; i < g_cTemplates; i++) {
                if (g_Templates[i].m_lpfnInit != nullptr) {
                    g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
                }
            }
            break;
        case DLL_PROCESS_DETACH:
            for (int i = 0; i < g_cTemplates; i++) {
                if (g_Templates[i].m_lpfnInit != nullptr) {
                    g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
                }
            }
            break;
        default:
            break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
    // Nothing may be written through a null pointer; the factory's own methods answer the same.
    if (pv == nullptr) return E_POINTER;
    *pv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    for (int i = 0; i < g_cTemplates; i++) {
        const CFactoryTemplate* pT = &g_Templates[i];
        if (!pT->IsClassID(rClsID)) continue;
        auto factory = qz::ComPtr<IClassFactory>::AddRefed(new (std::nothrow) CClassFactory(pT));
        if (!factory) return E_OUTOFMEMORY;
        *pv = factory.detach();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
    return CClassFactory::ServerLocks() == 0 && CBaseObject::ObjectsActive() == 0 ? S_OK : S_FALSE;
}
