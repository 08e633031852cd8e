// The writer's side of the frame channel, as the companion application does it: create or open
// the three named objects with the camera's parameters, store frames under the mutex, set the
// event. Used by the test writer, the demo writer and tests that need a writer in-process.
// Not thread-safe: one thread per WriterChannel.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "channel/frame_layout.h"

namespace qz {

class WriterChannel {
  public:
    WriterChannel() noexcept = default;
    WriterChannel(const WriterChannel&) = delete;
    WriterChannel& operator=(const WriterChannel&) = delete;
    ~WriterChannel();

    // Creates or opens the mutex, the section (12000012 bytes, mapped whole) and the auto-reset
    // event. S_OK, or HRESULT_FROM_WIN32 of the first failure; may be called once.
    HRESULT Open() noexcept;

    // Takes the mutex, waiting at most `timeoutMs`; true when it is held afterwards, also when it
    // was abandoned. The mutex is recursive: the writes below take it once more themselves, so a
    // caller may hold it around several of them (or end the process holding it).
    bool Lock(DWORD timeoutMs = INFINITE) noexcept;
    void Unlock() noexcept;
    // Sets the event: "a new frame is there".
    bool Signal() noexcept;

    // Stores a valid frame under the mutex: length 16 + width * height * 3, the header and
    // `rgb` (width * height * 3 bytes, rows packed, bottom row first). E_INVALIDARG for negative
    // sizes or a frame above the capacity or the mapped section. Does not set the event.
    HRESULT WriteFrame(int32_t width, int32_t height, int64_t stamp, const uint8_t* rgb) noexcept;
    // The same with the pattern of pattern.h computed straight into the section.
    HRESULT WritePattern(int32_t width, int32_t height, int64_t stamp, uint32_t seed) noexcept;
    // Stores anything, for hostile frames: `length` as given, the header, then `byteCount` bytes
    // of `bytes` (cut to what the view holds). Never writes outside this writer's view.
    HRESULT WriteRaw(uint32_t length, const FrameHeader& header, const uint8_t* bytes,
                     size_t byteCount) noexcept;

    uint8_t* View() const noexcept { return m_view; }
    size_t ViewBytes() const noexcept { return m_viewBytes; }

  private:
    HRESULT CheckFrame(int32_t width, int32_t height) const noexcept;

    HANDLE m_mutex = nullptr;
    HANDLE m_mapping = nullptr;
    HANDLE m_event = nullptr;
    uint8_t* m_view = nullptr;
    size_t m_viewBytes = 0;
};

}  // namespace qz
