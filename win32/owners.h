// One owner type per kind of Win32 and COM resource; each releases what it holds in its
// destructor, moves but never copies, and answers the raw value through get(). put() releases
// what is held before it lends its slot to a function that hands a new resource out.
//
//   qz::UniqueResource<Traits>  the shape of them all for a plain handle; null is "none":
//     qz::UniqueHandle          a kernel handle (CloseHandle)
//     qz::UniqueView            a mapped view of a section (UnmapViewOfFile)
//     CRegKey's key             an open or created registry key (RegCloseKey)
//   qz::ComPtr<T>               one counted COM reference (Release); adopts without AddRef
//   qz::ComApartment            COM initialised on a thread (CoUninitialize)
//
// Not thread-safe: each owner has one owning thread at a time, like the resource it holds.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include <utility>

namespace qz {

// The one shape of every owner of a plain handle. Traits names the handle's type (Type; its
// value-initialised value is "none") and the call that gives it back (Close).
template <class Traits>
class UniqueResource {
  public:
    using Type = typename Traits::Type;

    UniqueResource() noexcept = default;
    explicit UniqueResource(Type value) noexcept : m_value(value) {}
    UniqueResource(UniqueResource&& other) noexcept : m_value(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    ~UniqueResource() { reset(); }

    Type get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != Type{}; }
    void reset(Type value = Type{}) noexcept {
        if (m_value != Type{}) Traits::Close(m_value);
        m_value = value;
    }
    // Hands the resource to a new owner; this one holds none afterwards.
    [[nodiscard]] Type release() noexcept { return std::exchange(m_value, Type{}); }
    Type* put() noexcept {
        reset();
        return &m_value;
    }

  private:
    Type m_value{};
};

struct HandleTraits {
    using Type = HANDLE;
    static void Close(HANDLE h) noexcept { CloseHandle(h); }
};

struct ViewTraits {
    using Type = void*;
    static void Close(void* base) noexcept { UnmapViewOfFile(base); }
};

struct RegKeyTraits {
    using Type = HKEY;
    static void Close(HKEY key) noexcept { RegCloseKey(key); }
};

// One kernel handle. Functions that fail with INVALID_HANDLE_VALUE (CreateFile and its kin) are
// not wrapped here: every handle the camera opens is null on failure.
using UniqueHandle = UniqueResource<HandleTraits>;
// One view mapped with MapViewOfFile.
using UniqueView = UniqueResource<ViewTraits>;

// COM initialised on this thread for the scope's life; uninitialised only if that succeeded
// (S_OK or S_FALSE), so a thread already in the other apartment is left as it was.
class ComApartment {
  public:
    explicit ComApartment(DWORD model) noexcept : m_hr(CoInitializeEx(nullptr, model)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    HRESULT hr() const noexcept { return m_hr; }

  private:
    HRESULT m_hr;
};

// Owns one reference on a COM object. T needs only AddRef and Release, so the base layer's own
// classes (a CBaseFilter, a CBasePin) can be held as well as interfaces.
template <class T>
class ComPtr {
  public:
    ComPtr() noexcept = default;
    // Adopts a reference the caller already holds; takes none of its own.
    explicit ComPtr(T* p) noexcept : m_p(p) {}
    ComPtr(ComPtr&& other) noexcept : m_p(other.detach()) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) reset(other.detach());
        return *this;
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { reset(); }

    // Takes a reference of its own on p (null allowed).
    static ComPtr AddRefed(T* p) noexcept {
        if (p != nullptr) p->AddRef();
        return ComPtr(p);
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // Releases what is held and adopts p.
    void reset(T* p = nullptr) noexcept {
        T* old = std::exchange(m_p, p);
        if (old != nullptr) old->Release();
    }
    // Hands the reference to the caller (an out-parameter, usually).
    [[nodiscard]] T* detach() noexcept { return std::exchange(m_p, nullptr); }
    T** put() noexcept {
        reset();
        return &m_p;
    }
    // For QueryInterface and CoCreateInstance, which take void**.
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

  private:
    T* m_p = nullptr;
};

}  // namespace qz

// An open registry key, closed on destruction (ATL's name, and the subset of its operations that
// the camera uses). Open only opens an existing key; Create opens or creates one. The value
// functions answer Win32 error codes (ERROR_SUCCESS on success).
class CRegKey {
  public:
    CRegKey() noexcept = default;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    // Both close any key held first. Open answers ERROR_FILE_NOT_FOUND for a missing key.
    LONG Open(HKEY parent, LPCWSTR name, REGSAM access = KEY_READ | KEY_WRITE) noexcept {
        Close();
        HKEY key = nullptr;
        const LONG rc = RegOpenKeyExW(parent, name, 0, access, &key);
        if (rc == ERROR_SUCCESS) m_key.reset(key);
        return rc;
    }
    LONG Create(HKEY parent, LPCWSTR name, REGSAM access = KEY_READ | KEY_WRITE) noexcept {
        Close();
        HKEY key = nullptr;
        const LONG rc = RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                        nullptr, &key, nullptr);
        if (rc == ERROR_SUCCESS) m_key.reset(key);
        return rc;
    }
    LONG Close() noexcept {
        if (!m_key) return ERROR_SUCCESS;
        return RegCloseKey(m_key.release());
    }
    HKEY Handle() const noexcept { return m_key.get(); }

    // Raw access (RegQueryValueExW / RegSetValueExW); nothing about type or size is checked
    // beyond what the registry itself does. type may be null.
    LONG QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* bytes) noexcept {
        if (!m_key) return ERROR_INVALID_HANDLE;
        return RegQueryValueExW(m_key.get(), name, nullptr, type, static_cast<BYTE*>(data), bytes);
    }
    LONG SetValue(LPCWSTR name, DWORD type, const void* data, ULONG bytes) noexcept {
        if (!m_key) return ERROR_INVALID_HANDLE;
        return RegSetValueExW(m_key.get(), name, 0, type, static_cast<const BYTE*>(data), bytes);
    }
    LONG Flush() noexcept {
        if (!m_key) return ERROR_INVALID_HANDLE;
        return RegFlushKey(m_key.get());
    }

  private:
    qz::UniqueResource<qz::RegKeyTraits> m_key;
};
