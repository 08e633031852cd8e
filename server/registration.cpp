#include "server/registration.h"

#include <strmif.h>
#include <uuids.h>

#include <cwchar>

#include "dshow_base/factory.h"
#include "dshow_base/registry.h"
#include "filter/capture_source.h"
#include "mf/media_source_clsid.h"
#include "server/module.h"
#include "win32/errors.h"
#include "win32/module_path.h"
#include "win32/owners.h"

namespace {

const REGPINTYPES kPinTypes = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};

const REGFILTERPINS kPins = {
    const_cast<LPWSTR>(kCapturePinName),  // the struct's field is not const; nothing writes it
    FALSE,                                // bRendered
    TRUE,                                 // bOutput
    FALSE,                                // bZero: the pin always exists
    FALSE,                                // bMany
    &CLSID_NULL,                          // connects to any filter
    nullptr,                              // ... and any pin
    1,
    &kPinTypes,
};

// Balances a CoInitialize that succeeded (S_OK or S_FALSE) and only such a one.
class ComScope {
  public:
    ComScope() noexcept : m_hr(CoInitialize(nullptr)) {}
    ~ComScope() {
        CoFreeUnusedLibraries();
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    HRESULT Result() const noexcept { return m_hr; }

  private:
    const HRESULT m_hr;
};

HRESULT FileCategoryEntry() noexcept {
    qz::ComPtr<IFilterMapper2> mapper;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFilterMapper2, mapper.put_void());
    if (FAILED(hr)) return hr;
    REGFILTER2 filter = {};
    filter.dwVersion = 1;
    filter.dwMerit = MERIT_DO_NOT_USE;
    filter.cPins = 1;
    filter.rgPins = &kPins;
    qz::ComPtr<IMoniker> moniker;
    return mapper->RegisterFilter(CLSID_LingavoxCapture, g_wszFriendlyName, moniker.put(),
                                  &CLSID_VideoInputDeviceCategory, nullptr, &filter);
}

bool KeyExists(HKEY root, const wchar_t* path) noexcept {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Removes one key of ours if it is there: a category entry through the mapper first, so that it
// forgets whatever it keeps of it, then whatever is still left of the key. S_OK when the key is
// gone, already gone included; otherwise the step that failed.
HRESULT RemoveKey(const RegistrationKey& key) noexcept {
    wchar_t path[MAX_PATH];
    if (!RegistrationKeyPath(key, path, MAX_PATH)) return E_UNEXPECTED;
    if (!KeyExists(key.root, path)) return S_OK;
    HRESULT hr = S_OK;
    if (key.category != nullptr) {
        qz::ComPtr<IFilterMapper2> mapper;
        hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFilterMapper2, mapper.put_void());
        if (SUCCEEDED(hr)) hr = mapper->UnregisterFilter(key.category, nullptr, *key.clsid);
        if (!KeyExists(key.root, path)) return S_OK;
    }
    const LSTATUS deleted = RegDeleteTreeW(key.root, path);
    if (!KeyExists(key.root, path)) return S_OK;
    if (deleted != ERROR_SUCCESS) return HRESULT_FROM_WIN32(deleted);
    return FAILED(hr) ? hr : E_FAIL;
}

// "Software\Classes\CLSID\{...}" of the Media Foundation source.
bool MediaSourceKeyName(WCHAR (&name)[64]) noexcept {
    static const WCHAR prefix[] = L"Software\\Classes\\CLSID\\";
    constexpr size_t kPrefix = sizeof(prefix) / sizeof(prefix[0]) - 1;
    for (size_t i = 0; i <= kPrefix; ++i) name[i] = prefix[i];
    return StringFromGUID2(CLSID_LingavoxMediaSource, name + kPrefix, int(64 - kPrefix)) != 0;
}

LONG SetString(CRegKey& key, const WCHAR* name, const WCHAR* value) noexcept {
    const size_t bytes = sizeof(WCHAR) * (wcslen(value) + 1);
    return key.SetValue(name, REG_SZ, value, static_cast<ULONG>(bytes));
}

}  // namespace

HRESULT RegisterMediaSourceClass(const WCHAR* modulePath) noexcept {
    WCHAR name[64];
    if (!MediaSourceKeyName(name)) return E_UNEXPECTED;
    CRegKey classKey;
    LONG rc = classKey.Create(HKEY_LOCAL_MACHINE, name);
    if (rc == ERROR_SUCCESS) rc = SetString(classKey, nullptr, g_wszFriendlyName);
    CRegKey serverKey;
    if (rc == ERROR_SUCCESS) rc = serverKey.Create(classKey.Handle(), L"InprocServer32");
    if (rc == ERROR_SUCCESS) rc = SetString(serverKey, nullptr, modulePath);
    if (rc == ERROR_SUCCESS) rc = SetString(serverKey, L"ThreadingModel", L"Both");
    return rc == ERROR_SUCCESS ? S_OK : qz::HResultFromWin32(rc);
}

HRESULT UpdateRegistration(bool doRegister) noexcept {
    // Wide all the way: a folder name that the ANSI code page cannot spell must still be
    // recorded as the path that exists. Unregistering needs no path.
    WCHAR path[MAX_PATH] = {};
    HRESULT hr = doRegister ? qz::GetModulePath(g_hInst, path, MAX_PATH) : S_OK;
    if (FAILED(hr)) return hr;

    ComScope com;
    // Registration goes on even when COM was already initialised for the multithreaded
    // apartment (COM is usable on this thread then); unregistration stops with that failure.
    hr = com.Result();
    if (doRegister) {
        hr = AMovieSetupRegisterServer(CLSID_LingavoxCapture, g_wszFriendlyName, path, L"Both",
                                       L"InprocServer32");
        if (SUCCEEDED(hr)) hr = FileCategoryEntry();
        if (SUCCEEDED(hr)) hr = RegisterMediaSourceClass(path);
        return hr;
    }
    if (FAILED(hr)) return hr;
    // Every key is tried whatever happened to the others: a half-removed registration, or one
    // removed twice, must end with nothing of ours left.
    HRESULT first = S_OK;
    for (const RegistrationKey& key : kRegistrationKeys) {
        const HRESULT removed = RemoveKey(key);
        if (SUCCEEDED(first)) first = removed;
    }
    return first;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return UpdateRegistration(true);
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return UpdateRegistration(false);
}
