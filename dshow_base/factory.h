// Class-object side of the DirectShow base layer: the factory table, the class factory, the
// module entry routine and the implementations of DllGetClassObject and DllCanUnloadNow.
//
// The module (or a test) defines g_Templates and g_cTemplates. COM may call every function here
// on any thread at the same time (threading model "Both"); the only shared state is the server
// lock count and CBaseObject's live-object count, both interlocked.
#pragma once

#include <dshow.h>
#include <unknwn.h>
#include <windows.h>

#include "dshow_base/single_interface_object.h"
#include "dshow_base/unknown.h"

// Setup records describing a filter (mingw's headers declare the REG* records only).
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;
struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};

// Creation function of a class: returns the new object's non-delegating unknown with no reference
// taken, or null with a failure code in *phr (which the caller set to S_OK).
typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Called at module load (TRUE) and unload (FALSE) for each entry that has one.
typedef void(CALLBACK* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

struct CFactoryTemplate {
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    // All 16 bytes compared.
    BOOL IsClassID(REFCLSID rclsid) const noexcept { return IsEqualCLSID(*m_ClsID, rclsid); }
    CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const noexcept {
        return m_lpfnNew(pUnk, phr);
    }
};

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The module instance handle kept at process attach (null before).
extern HINSTANCE g_hInst;

// The class object of one factory table entry. Reference count starts at 0
// (CSingleInterfaceObject); the last Release deletes it. A live factory counts as a live
// CBaseObject.
class CClassFactory final : public CSingleInterfaceObject<IClassFactory, &IID_IClassFactory> {
  public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate) noexcept;

    // Aggregation only for IID_IUnknown. A creation function that answers null with a success
    // code gives E_OUTOFMEMORY; one that answers an object with a failure code has the object
    // deleted and the code returned.
    HRESULT STDMETHODCALLTYPE CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid,
                                             void** ppv) noexcept override;
    // Counts server locks for DllCanUnloadNow; always S_OK.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) noexcept override;

    static LONG ServerLocks() noexcept;

  private:
    const CFactoryTemplate* m_pTemplate;
};

// Process attach: thread notifications off, instance kept, init functions called with TRUE.
// Process detach: init functions called with FALSE. Always TRUE.
extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv) noexcept;

// DllGetClassObject and DllCanUnloadNow (declared by <objbase.h>) are defined by this layer:
//  - DllGetClassObject: E_POINTER for a null ppv (nothing written); else *ppv = null, the riid
//    test (IUnknown or IClassFactory, else E_NOINTERFACE) before the CLSID lookup, a new
//    factory with one reference, E_OUTOFMEMORY, CLASS_E_CLASSNOTAVAILABLE.
//  - DllCanUnloadNow: S_FALSE while a server lock is held or any CBaseObject lives, else S_OK.
