// Small registry helpers of the DirectShow base layer: an owning key (CRegKey) and the COM
// server key writers used by self-registration. Callers' threads; no shared state.
#pragma once

#include <windows.h>

// An open registry key; closed on destruction. Open only opens an existing key, it never creates
// one. The value functions answer Win32 error codes (ERROR_SUCCESS on success).
class CRegKey {
  public:
    CRegKey() noexcept = default;
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    // Closes any key held first. ERROR_FILE_NOT_FOUND when the key does not exist.
    LONG Open(HKEY hKeyParent, LPCWSTR lpszKeyName,
              REGSAM samDesired = KEY_READ | KEY_WRITE) noexcept;
    LONG Close() noexcept;
    HKEY Handle() const noexcept { return m_hKey; }

    // Raw access (RegQueryValueExW / RegSetValueExW); nothing about type or size is checked
    // beyond what the registry itself does. pType may be null.
    LONG QueryValue(LPCWSTR pszValueName, DWORD* pType, void* pData, ULONG* pnBytes) noexcept;
    LONG SetValue(LPCWSTR pszValueName, DWORD dwType, const void* pData, ULONG nBytes) noexcept;
    // A REG_DWORD of 4 bytes; ERROR_INVALID_DATA for any other stored type or size.
    LONG QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept;
    LONG SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept;
    LONG Flush() noexcept;

  private:
    HKEY m_hKey = nullptr;
};

// Writes under HKEY_CLASSES_ROOT "CLSID\{...}" the default value szDescription, and in its
// subkey szServerType the default value szFileName and "ThreadingModel" = szThreadingModel, all
// REG_SZ. S_OK, or at the first failing registry call 0x80070000 | its Win32 code, leaving what
// was written.
HRESULT WINAPI AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                         LPCWSTR szThreadingModel = L"Both",
                                         LPCWSTR szServerType = L"InprocServer32") noexcept;
// Deletes HKEY_CLASSES_ROOT "CLSID\{...}" with all its subkeys, each subkey's tree before the key
// itself. A key that is not there is no error (S_OK); a key that cannot be deleted answers
// 0x80070000 | the Win32 code.
HRESULT WINAPI AMovieSetupUnregisterServer(CLSID clsServer) noexcept;
