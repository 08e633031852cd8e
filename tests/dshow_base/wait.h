#pragma once

#include <windows.h>

namespace qz_test {

// Polls pred every few milliseconds until it holds or boundMs have passed; answers pred's last
// value. The bound only keeps a broken test from waiting for ever.
template <typename Pred>
bool WaitFor(Pred pred, DWORD boundMs = 10000) {
    const DWORD start = GetTickCount();
    while (!pred()) {
        if (GetTickCount() - start > boundMs) return pred();
        Sleep(2);
    }
    return true;
}

}  // namespace qz_test
