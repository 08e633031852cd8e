#include "dshow_base/registry.h"

#include <objbase.h>

#include <cwchar>

namespace {

HRESULT FromWin32(LONG code) noexcept {
    return static_cast<HRESULT>(0x80070000u | (static_cast<ULONG>(code) & 0xFFFFu));
}

LONG SetString(HKEY key, LPCWSTR name, LPCWSTR value) noexcept {
    const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(WCHAR));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
}

// "CLSID\{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
bool ClassKeyName(REFCLSID clsid, WCHAR (&name)[48]) noexcept {
    wcscpy(name, L"CLSID\\");
    return StringFromGUID2(clsid, name + 6, 48 - 6) != 0;
}

// Deletes every subkey's tree, then the key itself. Deleting while enumerating shifts the
// indices, so index 0 is asked for until none is left.
LONG DeleteTree(HKEY parent, LPCWSTR name) noexcept {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(parent, name, 0, KEY_READ | KEY_WRITE, &key);
    if (rc != ERROR_SUCCESS) return rc;
    for (;;) {
        WCHAR sub[256];  // registry key names are at most 255 characters
        DWORD len = 256;
        rc = RegEnumKeyExW(key, 0, sub, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_SUCCESS) rc = DeleteTree(key, sub);
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(key);
            return rc;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyW(parent, name);
}

}  // namespace

LONG CRegKey::Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired) noexcept {
    Close();
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyExW(hKeyParent, lpszKeyName, 0, samDesired, &key);
    if (rc == ERROR_SUCCESS) m_hKey = key;
    return rc;
}

LONG CRegKey::Close() noexcept {
    if (m_hKey == nullptr) return ERROR_SUCCESS;
    const LONG rc = RegCloseKey(m_hKey);
    m_hKey = nullptr;
    return rc;
}

LONG CRegKey::QueryValue(LPCWSTR pszValueName, DWORD* pType, void* pData, ULONG* pnBytes) noexcept {
    if (m_hKey == nullptr) return ERROR_INVALID_HANDLE;
    return RegQueryValueExW(m_hKey, pszValueName, nullptr, pType, static_cast<BYTE*>(pData),
                            pnBytes);
}

LONG CRegKey::SetValue(LPCWSTR pszValueName, DWORD dwType, const void* pData,
                       ULONG nBytes) noexcept {
    if (m_hKey == nullptr) return ERROR_INVALID_HANDLE;
    return RegSetValueExW(m_hKey, pszValueName, 0, dwType, static_cast<const BYTE*>(pData), nBytes);
}

LONG CRegKey::QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept {
    DWORD type = 0;
    DWORD value = 0;
    ULONG bytes = sizeof(value);
    const LONG rc = QueryValue(pszValueName, &type, &value, &bytes);
    if (rc == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_DWORD || bytes != sizeof(value)) return ERROR_INVALID_DATA;
    dwValue = value;
    return ERROR_SUCCESS;
}

LONG CRegKey::SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept {
    return SetValue(pszValueName, REG_DWORD, &dwValue, sizeof(dwValue));
}

LONG CRegKey::Flush() noexcept {
    if (m_hKey == nullptr) return ERROR_INVALID_HANDLE;
    return RegFlushKey(m_hKey);
}

HRESULT WINAPI AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                         LPCWSTR szThreadingModel, LPCWSTR szServerType) noexcept {
    if (szDescription == nullptr || szFileName == nullptr || szThreadingModel == nullptr ||
        szServerType == nullptr) {
        return E_POINTER;
    }
    WCHAR keyName[48];
    if (!ClassKeyName(clsServer, keyName)) return E_UNEXPECTED;

    HKEY classKey = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ | KEY_WRITE, nullptr, &classKey, nullptr);
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
    rc = SetString(classKey, nullptr, szDescription);
    if (rc != ERROR_SUCCESS) {
        RegCloseKey(classKey);
        return FromWin32(rc);
    }
    HKEY serverKey = nullptr;
    rc = RegCreateKeyExW(classKey, szServerType, 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_READ | KEY_WRITE, nullptr, &serverKey, nullptr);
    RegCloseKey(classKey);
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
    rc = SetString(serverKey, nullptr, szFileName);
    if (rc == ERROR_SUCCESS) rc = SetString(serverKey, L"ThreadingModel", szThreadingModel);
    RegCloseKey(serverKey);
    return rc == ERROR_SUCCESS ? S_OK : FromWin32(rc);
}

HRESULT WINAPI AMovieSetupUnregisterServer(CLSID clsServer) noexcept {
    WCHAR keyName[48];
    if (!ClassKeyName(clsServer, keyName)) return E_UNEXPECTED;
    const LONG rc = DeleteTree(HKEY_CLASSES_ROOT, keyName);
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return S_OK;
    return FromWin32(rc);
}
