// The base of the layer's small COM objects that are never aggregated (the enumerators, the class
// factory): one IUnknown written once.
//
// CSingleInterfaceObject<I, &IID_I> implements I's IUnknown part: QueryInterface answers
// IID_IUnknown and IID_I with the object itself; AddRef and Release keep an atomic reference count
// that starts at 0 (the creator takes the first reference) and deletes the object when it falls
// back to 0. The object counts as a live CBaseObject for DllCanUnloadNow while it exists. Any
// thread may call.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <atomic>

#include "dshow_base/unknown.h"

template <class I, const IID* Iid>
class CSingleInterfaceObject : public I, public CBaseObject {
  public:
    CSingleInterfaceObject(const CSingleInterfaceObject&) = delete;
    CSingleInterfaceObject& operator=(const CSingleInterfaceObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept final {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *Iid)) {
            return GetInterface(static_cast<I*>(this), ppv);
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    // Taking a reference needs no ordering: whoever calls already holds one.
    ULONG STDMETHODCALLTYPE AddRef() noexcept final {
        return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    // Release orders this thread's writes before the count drops and, on the last one, every
    // other thread's writes before the delete. Answers the value the decrement gave.
    ULONG STDMETHODCALLTYPE Release() noexcept final {
        const ULONG ref = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (ref == 0) delete this;
        return ref;
    }

  protected:
    CSingleInterfaceObject() noexcept = default;
    ~CSingleInterfaceObject() override = default;

  private:
    std::atomic<ULONG> m_cRef{0};
};
