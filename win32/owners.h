// One owner type per kind of Win32 and COM resource; each releases what it holds in its
// destructor, moves but never copies, and answers the raw value through get(). put() releases
// what is held before it lends its slot to a function that hands a new resource out.
//
//   qz::UniqueHandle  a kernel handle (CloseHandle); null is "none"
//   qz::UniqueView    a mapped view of a section (UnmapViewOfFile); null is "none"
//   qz::ComPtr<T>     one counted COM reference (Release); adopts without AddRef
//   CRegKey           an open or created registry key (RegCloseKey)
//
// Not thread-safe: each owner has one owning thread at a time, like the resource it holds.
#pragma once

#include <windows.h>

#include <utility>

namespace qz {

// Owns one kernel handle. Functions that fail with INVALID_HANDLE_VALUE (CreateFile and its
// kin) are not wrapped here: every handle the camera opens is null on failure.
class UniqueHandle {
  public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE h) noexcept : m_h(h) {}
    UniqueHandle(UniqueHandle&& other) noexcept : m_h(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return m_h; }
    explicit operator bool() const noexcept { return m_h != nullptr; }
    void reset(HANDLE h = nullptr) noexcept {
        if (m_h != nullptr) CloseHandle(m_h);
        m_h = h;
    }
    // Hands the handle to a new owner; this one holds none afterwards.
    [[nodiscard]] HANDLE release() noexcept { return std::exchange(m_h, nullptr); }
    HANDLE* put() noexcept {
        reset();
        return &m_h;
    }

  private:
    HANDLE m_h = nullptr;
};

// Owns one view mapped with MapViewOfFile.
class UniqueView {
  public:
    UniqueView() noexcept = default;
    explicit UniqueView(void* base) noexcept : m_base(base) {}
    UniqueView(UniqueView&& other) noexcept : m_base(other.release()) {}
    UniqueView& operator=(UniqueView&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueView(const UniqueView&) = delete;
    UniqueView& operator=(const UniqueView&) = delete;
    ~UniqueView() { reset(); }

    void* get() const noexcept { return m_base; }
    explicit operator bool() const noexcept { return m_base != nullptr; }
    void reset(void* base = nullptr) noexcept {
        if (m_base != nullptr) UnmapViewOfFile(m_base);
        m_base = base;
    }
    [[nodiscard]] void* release() noexcept { return std::exchange(m_base, nullptr); }

  private:
    void* m_base = nullptr;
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
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    // Both close any key held first. Open answers ERROR_FILE_NOT_FOUND for a missing key.
    LONG Open(HKEY parent, LPCWSTR name, REGSAM access = KEY_READ | KEY_WRITE) noexcept {
        Close();
        HKEY key = nullptr;
        const LONG rc = RegOpenKeyExW(parent, name, 0, access, &key);
        if (rc == ERROR_SUCCESS) m_hKey = key;
        return rc;
    }
    LONG Create(HKEY parent, LPCWSTR name, REGSAM access = KEY_READ | KEY_WRITE) noexcept {
        Close();
        HKEY key = nullptr;
        const LONG rc = RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                        nullptr, &key, nullptr);
        if (rc == ERROR_SUCCESS) m_hKey = key;
        return rc;
    }
    LONG Close() noexcept {
        if (m_hKey == nullptr) return ERROR_SUCCESS;
        return RegCloseKey(std::exchange(m_hKey, nullptr));
    }
    HKEY Handle() const noexcept { return m_hKey; }

    // Raw access (RegQueryValueExW / RegSetValueExW); nothing about type or size is checked
    // beyond what the registry itself does. type may be null.
    LONG QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* bytes) noexcept {
        if (m_hKey == nullptr) return ERROR_INVALID_HANDLE;
        return RegQueryValueExW(m_hKey, name, nullptr, type, static_cast<BYTE*>(data), bytes);
    }
    LONG SetValue(LPCWSTR name, DWORD type, const void* data, ULONG bytes) noexcept {
        if (m_hKey == nullptr) return ERROR_INVALID_HANDLE;
        return RegSetValueExW(m_hKey, name, 0, type, static_cast<const BYTE*>(data), bytes);
    }
    LONG Flush() noexcept {
        if (m_hKey == nullptr) return ERROR_INVALID_HANDLE;
        return RegFlushKey(m_hKey);
    }

  private:
    HKEY m_hKey = nullptr;
};
