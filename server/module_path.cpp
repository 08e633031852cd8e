#include "server/module_path.h"

HRESULT GetModulePath(HMODULE module, WCHAR* path, DWORD capacity) noexcept {
    if (path == nullptr || capacity == 0) return E_POINTER;
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(module, path, capacity);
    if (length == 0) {
        path[0] = L'\0';
        // A zero result with no error code must still read as a failure.
        return static_cast<HRESULT>(0x80070000u | (GetLastError() & 0xFFFFu));
    }
    // A path that fits comes back shorter than the buffer; a cut one fills it (older systems
    // do not even terminate it, newer ones also set ERROR_INSUFFICIENT_BUFFER).
    if (length >= capacity) {
        path[0] = L'\0';
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    return S_OK;
}
