// The usage counter's home: REG_DWORD "CameraStartup" under HKEY_CURRENT_USER
// "software\VANTORIX\OrvenakJimaku" (opened, never created: without the key no counter is kept).
//
// Every camera of the user, in any process, changes the value with a read-change-write; the
// named mutex kUsageCounterMutexName makes those three steps one, so concurrent cameras do not
// lose updates. The mutex is created with the channel's access list (include/qz_writer.h). The
// wait for it is bounded (kUsageCounterLockWaitMs): any program may hold that name, and a
// creation or a last release waits on the application's thread, so a holder costs each of them
// at most that long, after which the update goes ahead unguarded rather than hang the host. An
// update under the mutex takes well under a millisecond, so the bound only matters to a holder
// that does not let go.
// Threads: any; the mutex is held only around the registry calls, never with another lock taken
// after it.
#pragma once

#include <windows.h>

inline constexpr WCHAR kUsageCounterKey[] = L"software\\VANTORIX\\OrvenakJimaku";
inline constexpr WCHAR kUsageCounterValue[] = L"CameraStartup";
inline constexpr WCHAR kUsageCounterMutexName[] = L"QZOrvenak_CameraStartup";
inline constexpr DWORD kUsageCounterLockWaitMs = 90;

// One more camera alive / one fewer (not below 0). Neither reports anything.
void RaiseUsageCounter() noexcept;
void LowerUsageCounter() noexcept;
