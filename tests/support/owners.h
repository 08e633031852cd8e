// Small owners for the Windows test programs: one COM reference, one kernel handle, one COM
// apartment, and the QueryInterface of a fake that lives on the test's stack.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

namespace qz_test {

// Owns one COM reference.
template <class T>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* p) noexcept : m_p(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~Ref() { Reset(); }
    void Reset() {
        if (m_p != nullptr) m_p->Release();
        m_p = nullptr;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Releases what is held and lends the slot to a function that hands out a reference.
    T** Put() {
        Reset();
        return &m_p;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  private:
    T* m_p = nullptr;
};

// Owns one kernel handle (null means none).
class Handle {
  public:
    explicit Handle(HANDLE h = nullptr) noexcept : m_h(h) {}
    Handle(Handle&& other) noexcept : m_h(other.m_h) { other.m_h = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Reset();
            m_h = other.m_h;
            other.m_h = nullptr;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Reset(); }
    void Reset() {
        if (m_h != nullptr) CloseHandle(m_h);
        m_h = nullptr;
    }
    HANDLE get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }

  private:
    HANDLE m_h;
};

// COM initialised on this thread for the scope's life; uninitialised only if that succeeded.
class ComApartment {
  public:
    explicit ComApartment(DWORD model) : m_hr(CoInitializeEx(nullptr, model)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    HRESULT hr() const { return m_hr; }

  private:
    HRESULT m_hr;
};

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
