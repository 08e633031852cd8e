/*
 * Adds and removes the registry entries through which COM finds a server. Both entry points build
 * the same key name from the CLSID with ClassKeyName, so unregistering reaches exactly what
 * registering wrote.
 */
#include "dshow_base/registry.h"

#include <objbase.h>

#include <cwchar>

#include "win32/errors.h"
#include "win32/owners.h"

namespace {

LONG SetString(CRegKey& key, LPCWSTR name, LPCWSTR value) noexcept {
    // The registry wants bytes including the terminator: "Both" gives (4 + 1) * 2 = 10.
    const size_t bytes = (wcslen(value) + 1) * sizeof(WCHAR);
    return key.SetValue(name, REG_SZ, value, static_cast<DWORD>(bytes));
}

// "CLSID\{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
bool ClassKeyName(REFCLSID clsid, WCHAR (&name)[48]) noexcept {
    wcscpy(name, L"CLSID\\");
    // The prefix takes 6 characters, leaving 42. A GUID string needs 39 with its terminator, so it
    // fits; 0 would mean it did not.
    return StringFromGUID2(clsid, name + 6, 48 - 6) != 0;
}

}  // namespace

HRESULT WINAPI AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                         LPCWSTR szThreadingModel, LPCWSTR szServerType) noexcept {
    if (szDescription == nullptr || szFileName == nullptr || szThreadingModel == nullptr ||
        szServerType == nullptr) {
        return E_POINTER;
    }
    WCHAR keyName[48];
    if (!ClassKeyName(clsServer, keyName)) return E_UNEXPECTED;

    CRegKey classKey;
    LONG rc = classKey.Create(HKEY_CLASSES_ROOT, keyName);
    // A null name addresses the key's default value.
    if (rc == ERROR_SUCCESS) rc = SetString(classKey, nullptr, szDescription);
    if (rc != ERROR_SUCCESS) return qz::HResultFromWin32(rc);
    CRegKey serverKey;
    // Created relative to classKey, which must therefore still be open. From here rc chains the
    // steps, each running only if the one before succeeded.
    rc = serverKey.Create(classKey.Handle(), szServerType);
    if (rc == ERROR_SUCCESS) rc = SetString(serverKey, nullptr, szFileName);
    if (rc == ERROR_SUCCESS) rc = SetString(serverKey, L"ThreadingModel", szThreadingModel);
    return rc == ERROR_SUCCESS ? S_OK : qz::HResultFromWin32(rc);
}

HRESULT WINAPI AMovieSetupUnregisterServer(CLSID clsServer) noexcept {
    WCHAR keyName[48];
    if (!ClassKeyName(clsServer, keyName)) return E_UNEXPECTED;
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, keyName);
    // Counting a missing key as success lets unregistering be repeated.
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return S_OK;
    return qz::HResultFromWin32(rc);
}
