// Self-registration: the COM server key under HKEY_CLASSES_ROOT and the entry in the video input
// device category, so that capture applications list "Lingavox Subtitles".
//
// Threads: the caller's (regsvr32 or an installer); COM is initialised in the apartment model
// for the call and uninitialised again only if that initialisation succeeded.
#pragma once

#include <windows.h>

// The Media Foundation source's class key, in HKEY_LOCAL_MACHINE\Software\Classes\CLSID
// (Frame Server reads the machine's classes only): its name, InprocServer32 with the module's
// path and ThreadingModel "Both". Unregistering deletes the key; a key that is not there is no
// error.
HRESULT RegisterMediaSourceClass(const WCHAR* modulePath) noexcept;
HRESULT UnregisterMediaSourceClass() noexcept;

// Registering writes the server key first and files the category entry only if that worked;
// unregistering removes the category entry first and deletes the server key only if that removal
// succeeded (a missing entry is the mapper's failure, returned unchanged). The Media Foundation
// source's key is written after the filter's entries and removed before them, whatever else
// fails: the first failure is the answer.
HRESULT UpdateRegistration(bool doRegister) noexcept;

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer();
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer();
