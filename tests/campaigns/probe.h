// What a long run watches in its own process: handles and committed private memory, counted by
// hand because Wine's GetProcessHandleCount and private-bytes counter answer 0; and a watchdog
// that ends a hung run with a message instead of letting it hang its caller.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "tests/support/handle_count.h"

namespace qz_test {

// Committed private memory (heaps, stacks, VirtualAlloc), by walking the address space.
inline uint64_t PrivateCommittedBytes() {
    uint64_t bytes = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const BYTE* at = nullptr;
         VirtualQuery(at, &info, sizeof info) == sizeof info && at + info.RegionSize > at;
         at = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) bytes += info.RegionSize;
    }
    return bytes;
}

struct Usage {
    int handles;
    uint64_t privateBytes;
};

inline Usage Measure() {
    return Usage{CountHandles(), PrivateCommittedBytes()};
}

// Ends the process with exit code 3 if it is not disarmed within the bound. The phase names
// what was running, for the message.
class Watchdog {
  public:
    Watchdog(const char* phase, DWORD boundMs)
        : m_phase(phase), m_boundMs(boundMs), m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        m_thread = CreateThread(nullptr, 0, &Watchdog::Main, this, 0, nullptr);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        SetEvent(m_done);
        if (m_thread != nullptr) {
            WaitForSingleObject(m_thread, INFINITE);
            CloseHandle(m_thread);
        }
        CloseHandle(m_done);
    }
    void SetPhase(const char* phase) { m_phase = phase; }

  private:
    static DWORD WINAPI Main(void* self) {
        auto* w = static_cast<Watchdog*>(self);
        if (WaitForSingleObject(w->m_done, w->m_boundMs) != WAIT_OBJECT_0) {
            std::printf("watchdog: \"%s\" still running after %lu ms, giving up\n", w->m_phase,
                        static_cast<unsigned long>(w->m_boundMs));
            std::fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }

    const char* volatile m_phase;
    DWORD m_boundMs;
    HANDLE m_done;
    HANDLE m_thread = nullptr;
};

// Milliseconds since the first call, with sub-millisecond resolution.
inline double NowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

}  // namespace qz_test
