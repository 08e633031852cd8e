// The one translation of Win32 error codes into HRESULTs.
#pragma once

#include <windows.h>

namespace qz {

// 0x80070000 OR'ed with the low 16 bits of code. Unlike HRESULT_FROM_WIN32, a code of 0 also
// gives a failure: a call that failed without setting an error code must not read as success.
inline HRESULT HResultFromWin32(DWORD code) noexcept {
    return static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

// The calling thread's last error as an HRESULT.
inline HRESULT LastErrorHResult() noexcept {
    return HResultFromWin32(GetLastError());
}

}  // namespace qz
