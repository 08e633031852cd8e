// Counts this process's open kernel handles by hand: Wine answers GetProcessHandleCount with 0.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qz_test {

// Handle values are multiples of 4, and Wine hands out the lowest free one, so the open handles
// sit in one dense run from the bottom with few gaps: the walk stops after 1024 free values in a
// row. A leaked handle shows as one more value that answers. (Each probe is a round trip to the
// wineserver; walking the whole 16-bit range would cost most of a second per count.)
inline int CountHandles() {
    constexpr uintptr_t kStep = 4;
    constexpr uintptr_t kFreeRun = 1024 * kStep;
    int count = 0;
    uintptr_t lastOpen = 0;
    for (uintptr_t value = kStep; value < 65536 && value - lastOpen <= kFreeRun; value += kStep) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            lastOpen = value;
        }
    }
    return count;
}

// Mapped views of sections in this process, found by walking the address space: a view that a
// camera leaves mapped shows as one more.
inline int CountMappedViews() {
    int count = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const BYTE* at = nullptr;
         VirtualQuery(at, &info, sizeof info) == sizeof info && at + info.RegionSize > at;
         at = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize) {
        if (info.Type == MEM_MAPPED && info.BaseAddress == info.AllocationBase) ++count;
    }
    return count;
}

}  // namespace qz_test
