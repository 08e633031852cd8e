// The named kernel objects of the frame channel: the owner of the mutex handle and the scoped lock
// on it. The opening itself is EventReceiver::OpenChannel (event_receiver.h), defined in
// frame_section.cpp; the byte layout is in frame_layout.h.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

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

namespace qz {

// The channel as it stands, for a reader that is not a camera (the relay to the virtual camera):
// it opens only a section that exists, maps it for reading, and never creates, re-initialises or
// writes it; it opens the mutex but not the event, whose signals belong to the cameras. A
// reader of this kind follows the frames by their stamps.
class ExistingChannel {
  public:
    ExistingChannel() noexcept = default;
    ExistingChannel(const ExistingChannel&) = delete;
    ExistingChannel& operator=(const ExistingChannel&) = delete;
    ~ExistingChannel() = default;

    // S_OK, or HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when no writer or camera has the
    // section open (the companion is not running). May be called once.
    HRESULT Open() noexcept;

    const uint8_t* View() const noexcept { return static_cast<const uint8_t*>(m_view.get()); }
    size_t ViewBytes() const noexcept { return m_viewBytes; }
    YCMutex* Mutex() const noexcept { return m_mutex.get(); }

  private:
    qz::UniqueHandle m_mapping;
    qz::UniqueView m_view;
    size_t m_viewBytes = 0;
    std::unique_ptr<YCMutex> m_mutex;
};

}  // namespace qz
