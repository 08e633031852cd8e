#include "win32/module_path.h"

#include "win32/errors.h"

namespace qz {

HRESULT GetModulePath(HMODULE module, WCHAR* path, DWORD capacity) noexcept {
    if (path == nullptr || capacity == 0) return E_POINTER;
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(module, path, capacity);
    if (length == 0) {
        path[0] = L'\0';
        return LastErrorHResult();
    }
    // A path that fits comes back shorter than the buffer; a cut one fills it (older systems
    // do not even terminate it, newer ones also set ERROR_INSUFFICIENT_BUFFER).
    if (length >= capacity) {
        path[0] = L'\0';
        return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
    }
    return S_OK;
}

}  // namespace qz
