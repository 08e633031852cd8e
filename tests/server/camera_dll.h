// Test helpers: the built QZCapture.dll loaded the way COM loads it, and the usage counter's
// registry key in the private prefix.
#pragma once

#include <windows.h>

#include <dshow.h>

#include <optional>
#include <string>
#include <thread>

#include "filter/capture_source.h"
#include "tests/support/owners.h"

#define QZ_WIDEN2(x) L##x
#define QZ_WIDEN(x) QZ_WIDEN2(x)

namespace qz_test {

// Z: is the whole Unix file system in a Wine prefix.
inline const wchar_t* DllPath() {
    return QZ_WIDEN(QZ_CAPTURE_DLL);
}

struct CameraDll {
    HMODULE module = nullptr;
    HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;
    HRESULT(STDAPICALLTYPE* registerServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* unregisterServer)() = nullptr;

    // Loads the module at `path` and looks up its exports by their undecorated names.
    static CameraDll Load(const wchar_t* path) {
        CameraDll dll;
        dll.module = LoadLibraryW(path);
        if (dll.module == nullptr) return dll;
        dll.getClassObject = reinterpret_cast<decltype(dll.getClassObject)>(
            reinterpret_cast<void*>(GetProcAddress(dll.module, "DllGetClassObject")));
        dll.canUnloadNow = reinterpret_cast<decltype(dll.canUnloadNow)>(
            reinterpret_cast<void*>(GetProcAddress(dll.module, "DllCanUnloadNow")));
        dll.registerServer = reinterpret_cast<decltype(dll.registerServer)>(
            reinterpret_cast<void*>(GetProcAddress(dll.module, "DllRegisterServer")));
        dll.unregisterServer = reinterpret_cast<decltype(dll.unregisterServer)>(
            reinterpret_cast<void*>(GetProcAddress(dll.module, "DllUnregisterServer")));
        return dll;
    }
    bool Complete() const {
        return module && getClassObject && canUnloadNow && registerServer && unregisterServer;
    }
    // Unregisters from a thread of its own. DllUnregisterServer refuses a thread that is in the
    // multithreaded apartment (RPC_E_CHANGED_MODE), and a test that streams in that apartment
    // must not leave its registration in the prefix for the test programs after it.
    HRESULT UnregisterFromAThreadOfItsOwn() const {
        HRESULT hr = E_FAIL;
        std::thread([&] { hr = unregisterServer(); }).join();
        return hr;
    }
};

// The one copy of the built DLL for the whole test program, loaded on first use.
inline const CameraDll& Dll() {
    static const CameraDll dll = CameraDll::Load(DllPath());
    return dll;
}

// Creates a camera through the module's class factory, as COM would.
inline HRESULT CreateCamera(REFIID riid, void** ppv, IUnknown* outer = nullptr) {
    qz::ComPtr<IClassFactory> factory;
    HRESULT hr = Dll().getClassObject(CLSID_LingavoxCapture, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(outer, riid, ppv);
}

inline qz::ComPtr<IBaseFilter> NewCamera() {
    qz::ComPtr<IBaseFilter> filter;
    CreateCamera(IID_IBaseFilter, filter.put_void());
    return filter;
}

// The file name of the loaded module as the loader spells it (backslashes, long names).
inline std::wstring LoadedPath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

// The usage counter's key in the current user's registry of the private prefix.
inline constexpr wchar_t kCounterKey[] = L"software\\VANTORIX\\OrvenakJimaku";
inline constexpr wchar_t kCounterValue[] = L"CameraStartup";

inline void RemoveCounterKey() {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"software\\VANTORIX");
}

// Creates the key; with a value, stores it as a REG_DWORD; without, leaves the value missing.
inline void MakeCounterKey(std::optional<DWORD> value) {
    RemoveCounterKey();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kCounterKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    if (value) {
        const DWORD data = *value;
        RegSetValueExW(key, kCounterValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                       sizeof(data));
    }
    RegCloseKey(key);
}

inline bool CounterKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kCounterKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The stored value when it is a 4-byte REG_DWORD; nothing otherwise.
inline std::optional<DWORD> ReadCounter() {
    DWORD type = 0;
    DWORD data = 0;
    DWORD bytes = sizeof(data);
    if (RegGetValueW(HKEY_CURRENT_USER, kCounterKey, kCounterValue, RRF_RT_ANY, &type, &data,
                     &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD || bytes != sizeof(data)) {
        return std::nullopt;
    }
    return data;
}

inline void WriteCounter(DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kCounterKey, kCounterValue, REG_DWORD, &value,
                    sizeof(value));
}

}  // namespace qz_test
