// The named kernel objects of the frame channel: the owner of the mutex handle and the scoped lock
// on it. The opening itself is EventReceiver::OpenChannel (event_receiver.h), defined in
// frame_section.cpp; the byte layout is in frame_layout.h.
#pragma once

#include <windows.h>

#include <cstddef>

#include "channel/frame_layout.h"

namespace qz {

// Bytes really mapped from the start of a view on, counted up to our own section size: a section
// that a foreign writer created smaller than ours maps smaller, whatever size was asked for.
size_t MappedViewBytes(const void* base) noexcept;

}  // namespace qz

// Owns the handle of the named mutex "QZOrvenak_Read". Creating it creates or opens the mutex
// without taking ownership; m_handle stays null when neither works, and the caller tests it.
class YCMutex {
  public:
    explicit YCMutex(const wchar_t* name) noexcept;
    YCMutex(const YCMutex&) = delete;
    YCMutex& operator=(const YCMutex&) = delete;
    virtual ~YCMutex();

    HANDLE Handle() const noexcept { return m_handle; }

  private:
    HANDLE m_handle;
};

// Holds the mutex of a YCMutex for exactly one scope: waits without a time limit (an abandoned
// mutex counts as taken; the wait's answer is not examined) and releases on every way out.
class YCCritSection {
  public:
    explicit YCCritSection(YCMutex* mutex) noexcept;
    YCCritSection(const YCCritSection&) = delete;
    YCCritSection& operator=(const YCCritSection&) = delete;
    virtual ~YCCritSection();

  private:
    YCMutex* m_mutex;
};
