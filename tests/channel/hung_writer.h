// A writer that hangs while it holds the mutex, for the Windows tests: the test writer in its
// hold mode as a second process, holding "QZOrvenak_Read" until the test lets it go (or 30 s
// pass). And a stopwatch for the figures those tests print.
#pragma once

#include <windows.h>

#include <string>

#include "tests/support/owners.h"
#include "tests/support/test_writer.h"

namespace qz_test {

class HungWriter {
  public:
    HungWriter()
        : m_ready(CreateEventW(nullptr, TRUE, FALSE, kReadyName)),
          m_release(CreateEventW(nullptr, TRUE, FALSE, kReleaseName)),
          m_process(StartWriter(std::wstring(L"hold 30000 --ready ") + kReadyName + L" --until " +
                                kReleaseName)) {}
    HungWriter(const HungWriter&) = delete;
    HungWriter& operator=(const HungWriter&) = delete;
    ~HungWriter() {
        if (m_process) Release();
    }

    // Whether the writer got the mutex (and holds it now).
    bool Holding() const {
        return m_process && WaitForSingleObject(m_ready.get(), kBoundMs) == WAIT_OBJECT_0;
    }
    // The writer lets go and ends; its exit code.
    DWORD Release() {
        SetEvent(m_release.get());
        const DWORD code = WaitWriter(m_process, kBoundMs);
        m_process.reset();
        return code;
    }

  private:
    static constexpr wchar_t kReadyName[] = L"QZHungWriter_Ready";
    static constexpr wchar_t kReleaseName[] = L"QZHungWriter_Release";
    static constexpr DWORD kBoundMs = 40000;

    Handle m_ready;
    Handle m_release;
    Handle m_process;
};

// Milliseconds since construction, from the performance counter.
class Stopwatch {
  public:
    Stopwatch() noexcept { QueryPerformanceCounter(&m_start); }
    double Ms() const noexcept {
        LARGE_INTEGER now, frequency;
        QueryPerformanceCounter(&now);
        QueryPerformanceFrequency(&frequency);
        return double(now.QuadPart - m_start.QuadPart) * 1000.0 / double(frequency.QuadPart);
    }

  private:
    LARGE_INTEGER m_start;
};

}  // namespace qz_test
