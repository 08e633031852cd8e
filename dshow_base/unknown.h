// COM object roots of the DirectShow base layer.
//
// CBaseObject counts the module's live objects (filters, pins, class factories, enumerators) with
// interlocked operations; DllCanUnloadNow reads the count. CUnknown adds the non-delegating
// IUnknown with a reference count that starts at 0 and the owner for aggregation: every interface
// of an object forwards QueryInterface/AddRef/Release to GetOwner() (DECLARE_IUNKNOWN), which is
// the outer unknown when aggregated, else the object's own non-delegating unknown. Any thread may
// call.
#pragma once

#include <unknwn.h>
#include <windows.h>

// The inner IUnknown of an object. Its vtable has IUnknown's layout (three stdcall slots in the
// same order), so a pointer to it is handed out as an IUnknown* to an aggregating outer object.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                                  void** ppv) noexcept = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() noexcept = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() noexcept = 0;
};

class CBaseObject {
  public:
    CBaseObject() noexcept;
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    // Number of CBaseObjects alive in the module.
    static LONG ObjectsActive() noexcept;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
  public:
    // name: the object's name in the platform's signature; nothing keeps or reads it. pUnk: the
    // outer unknown when aggregated, else null. It is not AddRef'd (COM aggregation rule: the
    // inner object must not keep its outer alive).
    CUnknown(LPCTSTR name, LPUNKNOWN pUnk) noexcept;

    // The unknown that interfaces forward to.
    LPUNKNOWN GetOwner() const noexcept { return m_pUnknown; }

    // IID_IUnknown gives the non-delegating unknown; anything else E_NOINTERFACE, *ppv null.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() noexcept override;
    // Deletes the object when the count reaches 0 and returns the value the decrement gave.
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() noexcept override;

  protected:
    LONG m_cRef = 0;  // only touched with Interlocked* operations

  private:
    const LPUNKNOWN m_pUnknown;
};

// Stores pUnk in *ppv with one reference taken through it (which reaches the owner).
// E_POINTER for a null ppv.
HRESULT WINAPI GetInterface(LPUNKNOWN pUnk, void** ppv) noexcept;

// Put in the public part of each class that derives from CUnknown and from COM interfaces.
#define DECLARE_IUNKNOWN                                                                  \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override { \
        return GetOwner()->QueryInterface(riid, ppv);                                     \
    }                                                                                     \
    ULONG STDMETHODCALLTYPE AddRef() noexcept override {                                  \
        return GetOwner()->AddRef();                                                      \
    }                                                                                     \
    ULONG STDMETHODCALLTYPE Release() noexcept override {                                 \
        return GetOwner()->Release();                                                     \
    }
