// The usage counter's home: REG_DWORD "CameraStartup" under HKEY_CURRENT_USER
// "software\VANTORIX\OrvenakJimaku" (opened, never created: without the key no counter is kept).
//
// Every camera of the user, in any process, changes the value with a read-change-write; the
// named mutex kUsageCounterMutexName makes those three steps one, so concurrent cameras do not
// lose updates. The wait for it is bounded (kUsageCounterLockWaitMs): a holder that hangs costs
// a camera that long once, after which the update goes ahead unguarded rather than hang the host.
// Threads: any; the mutex is held only around the registry calls, never with another lock taken
// after it.
#pragma once

#include <windows.h>

inline constexpr WCHAR kUsageCounterKey[] = L"software\\VANTORIX\\OrvenakJimaku";
inline constexpr WCHAR kUsageCounterValue[] = L"CameraStartup";
inline constexpr WCHAR kUsageCounterMutexName[] = L"QZOrvenak_CameraStartup";
inline constexpr DWORD kUsageCounterLockWaitMs = 3000;

// One more camera alive / one fewer (not below 0). Neither reports anything.
void RaiseUsageCounter() noexcept;
void LowerUsageCounter() noexcept;
