// The module's own file name as registration records it.
#pragma once

#include <windows.h>

namespace qz {

// Writes the full wide path of `module` into `path` (capacity in characters, terminator
// included). A path that does not fit answers HResultFromWin32(ERROR_INSUFFICIENT_BUFFER)
// rather than handing back a cut path that names another file; any other failure answers
// HResultFromWin32(GetLastError()). On failure `path` holds an empty string (when capacity > 0).
HRESULT GetModulePath(HMODULE module, WCHAR* path, DWORD capacity) noexcept;

}  // namespace qz
