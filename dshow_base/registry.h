// The COM server key writers that self-registration uses (the base classes' names). Callers'
// threads; no shared state.
#pragma once

#include <windows.h>

// Writes under HKEY_CLASSES_ROOT "CLSID\{...}" the default value szDescription, and in its
// subkey szServerType the default value szFileName and "ThreadingModel" = szThreadingModel, all
// REG_SZ. S_OK, or at the first failing registry call 0x80070000 | its Win32 code, leaving what
// was written.
HRESULT WINAPI AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                         LPCWSTR szThreadingModel = L"Both",
                                         LPCWSTR szServerType = L"InprocServer32") noexcept;
// Deletes HKEY_CLASSES_ROOT "CLSID\{...}" with all its subkeys. A key that is not there is no
// error (S_OK); a key that cannot be deleted answers 0x80070000 | the Win32 code.
HRESULT WINAPI AMovieSetupUnregisterServer(CLSID clsServer) noexcept;
