// The module's face towards COM: the factory table that drives the base layer's class-object
// exports (DllGetClassObject, DllCanUnloadNow, defined in dshow_base/factory.h) and DllMain.
//
// Threads: COM may call the exports on any thread at once (threading model "Both"); the table is
// constant after load and the base layer counts live objects with interlocked operations.
#pragma once

#include <windows.h>

// The camera's name as capture applications list it: one string serves the factory table, the
// COM server key and the video input device entry.
extern const WCHAR g_wszFriendlyName[];

// Forwards to the base layer's DllEntryPoint, which keeps the module handle and turns off thread
// notifications. Always TRUE.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
