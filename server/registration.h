// Self-registration: the COM server key under HKEY_CLASSES_ROOT and the entry in the video input
// device category, so that capture applications list "Lingavox Subtitles".
//
// Threads: the caller's (regsvr32 or an installer); COM is initialised in the apartment model
// for the call and uninitialised again only if that initialisation succeeded.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <uuids.h>

#include <strsafe.h>

#include <cstddef>

#include "filter/capture_source.h"
#include "mf/media_source_clsid.h"

// One key that registration leaves behind, with everything below it: under `root`, `parent`
// followed by the class's registry string, or, when `category` is set, the class's entry in that
// filter category (`parent`{category}\Instance\{class}), which the filter mapper is asked to
// remove before the key itself is deleted.
struct RegistrationKey {
    HKEY root;
    const wchar_t* parent;
    const CLSID* clsid;
    const CLSID* category;
};

// Everything of ours that DllRegisterServer writes. Unregistering walks this list and removes
// whatever it finds, so a half-removed registration (or a second unregistration) ends clean; the
// package build reads the same list to learn what the installer must write. A further class is
// one more line.
inline const RegistrationKey kRegistrationKeys[] = {
    {HKEY_CLASSES_ROOT, L"CLSID\\", &CLSID_LingavoxCapture, &CLSID_VideoInputDeviceCategory},
    {HKEY_CLASSES_ROOT, L"CLSID\\", &CLSID_LingavoxCapture, nullptr},
    // The Media Foundation source: Frame Server reads the machine's classes only.
    {HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\", &CLSID_LingavoxMediaSource, nullptr},
};

// The key's path below its root; false (and `path` empty) if it does not fit `capacity`
// characters with its terminator.
inline bool RegistrationKeyPath(const RegistrationKey& key, wchar_t* path,
                                size_t capacity) noexcept {
    wchar_t clsid[40] = {};
    wchar_t category[40] = {};
    StringFromGUID2(*key.clsid, clsid, 40);
    if (key.category != nullptr) StringFromGUID2(*key.category, category, 40);
    const HRESULT hr = key.category != nullptr
                           ? StringCchPrintfW(path, capacity, L"%ls%ls\\Instance\\%ls", key.parent,
                                              category, clsid)
                           : StringCchPrintfW(path, capacity, L"%ls%ls", key.parent, clsid);
    if (FAILED(hr) && capacity > 0) path[0] = L'\0';
    return SUCCEEDED(hr);
}

// The Media Foundation source's class key, in HKEY_LOCAL_MACHINE\Software\Classes\CLSID: its
// name, InprocServer32 with the module's path and ThreadingModel "Both".
HRESULT RegisterMediaSourceClass(const WCHAR* modulePath) noexcept;

// Registering writes the server key first, files the category entry only if that worked, then
// the Media Foundation source's key.
// Unregistering removes every key of kRegistrationKeys that is there, whatever the others'
// state, and answers S_OK exactly when none is left; otherwise the first failure.
HRESULT UpdateRegistration(bool doRegister) noexcept;

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer();
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer();
