// The writer's side of the frame channel for our own tools and tests: a C++ owner around the
// companion developers' header (include/qz_writer.h), so that what we test is what they use.
// WriteRaw is the one path of its own: it stores frames that break the rules, for tests.
// Not thread-safe: one thread per WriterChannel.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "channel/frame_layout.h"
#include "include/qz_writer.h"

namespace qz {

class WriterChannel {
  public:
    WriterChannel() noexcept = default;
    WriterChannel(const WriterChannel&) = delete;
    WriterChannel& operator=(const WriterChannel&) = delete;
    ~WriterChannel() { qz_writer_close(&m_writer); }

    // Creates or opens the mutex, the section (12000012 bytes, mapped whole) and the auto-reset
    // event. S_OK, or HRESULT_FROM_WIN32 of the first failure; may be called once.
    HRESULT Open() noexcept;

    // Takes the mutex, waiting at most `timeoutMs`; true when it is held afterwards, also when it
    // was abandoned. The mutex is recursive: the writes below take it once more themselves, so a
    // caller may hold it around several of them (or end the process holding it).
    bool Lock(DWORD timeoutMs = INFINITE) noexcept {
        return qz_writer_lock(&m_writer, timeoutMs) == QZ_OK;
    }
    void Unlock() noexcept { qz_writer_unlock(&m_writer); }
    // Sets the event: "a new frame is there".
    bool Signal() noexcept { return qz_writer_signal(&m_writer) == QZ_OK; }

    // Stores a valid frame under the mutex: length 16 + width * height * 3, the header and
    // `rgb` (width * height * 3 bytes, rows packed, bottom row first). E_INVALIDARG for negative
    // sizes or a frame above the capacity or the mapped section. Does not set the event.
    HRESULT WriteFrame(int32_t width, int32_t height, int64_t stamp, const uint8_t* rgb) noexcept;
    // The same with the pattern of pattern.h.
    HRESULT WritePattern(int32_t width, int32_t height, int64_t stamp, uint32_t seed) noexcept;
    // Test tool only, breaks the writer protocol on purpose: stores `length` as given, the header,
    // then `byteCount` bytes of `bytes` (cut to what the view holds). Never writes outside this
    // writer's view.
    HRESULT WriteRaw(uint32_t length, const FrameHeader& header, const uint8_t* bytes,
                     size_t byteCount) noexcept;

    uint8_t* View() const noexcept { return m_writer.view; }
    size_t ViewBytes() const noexcept { return m_writer.view_bytes; }

  private:
    QZWriter m_writer = {};
    bool m_opened = false;
    std::vector<uint8_t> m_pattern;  // reused between WritePattern calls
};

// What a QZResult means to the HRESULT-speaking callers of WriterChannel.
HRESULT ToHResult(QZResult result, DWORD lastError) noexcept;

}  // namespace qz
