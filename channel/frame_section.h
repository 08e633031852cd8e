// The named kernel objects of the frame channel: the owner of the mutex handle and the scoped lock
// on it. The opening itself is EventReceiver::OpenChannel (event_receiver.h), defined in
// frame_section.cpp; the byte layout is in frame_layout.h.
#pragma once

#include <windows.h>

#include <cstddef>

#include "channel/frame_layout.h"
#include "win32/owners.h"

namespace qz {

// Bytes really mapped from the start of a view on, counted up to our own section size: a section
// that a foreign writer created smaller than ours maps smaller, whatever size was asked for.
size_t MappedViewBytes(const void* base) noexcept;

// Maps at most our own section size of a section, read/write: a section that a foreign program
// created larger (measured: 256 MB) would otherwise cost every camera instance that much address
// space in a 32-bit host. A smaller section is mapped whole. Null when it cannot be mapped.
void* MapSectionView(HANDLE mapping) noexcept;

// How long the opening waits for a writer that holds the mutex before it gives the section's
// re-initialisation to the first read that gets the mutex.
inline constexpr DWORD kOpeningMutexWaitMs = 2000;

}  // namespace qz

// Owns the handle of the named mutex "QZOrvenak_Read". Creating it creates or opens the mutex
// without taking ownership; m_handle stays null when neither works, and the caller tests it.
class YCMutex {
  public:
    explicit YCMutex(const wchar_t* name) noexcept;
    YCMutex(const YCMutex&) = delete;
    YCMutex& operator=(const YCMutex&) = delete;
    virtual ~YCMutex();

    HANDLE Handle() const noexcept { return m_handle.get(); }

  private:
    qz::UniqueHandle m_handle;
};

// Holds the mutex of a YCMutex for at most one scope, releasing it on every way out. The wait
// is bounded because the other party is a program of its own that may hang while it holds the
// mutex: it lasts at most `timeoutMs` (INFINITE only where a test wants it) and ends at once
// when `abortEvent` (may be null) is set. A mutex abandoned by a writer that ended while holding
// it counts as taken. Held() tells whether the scope got the mutex; nothing may touch the
// section's contents when it did not.
class YCCritSection {
  public:
    YCCritSection(YCMutex* mutex, DWORD timeoutMs, HANDLE abortEvent = nullptr) noexcept;
    YCCritSection(const YCCritSection&) = delete;
    YCCritSection& operator=(const YCCritSection&) = delete;
    virtual ~YCCritSection();

    bool Held() const noexcept { return m_mutex != nullptr; }

  private:
    YCMutex* m_mutex;  // null unless the mutex is held by this scope
};
