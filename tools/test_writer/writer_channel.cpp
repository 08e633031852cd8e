#include "tools/test_writer/writer_channel.h"

#include <algorithm>
#include <cstring>

#include "channel/frame_rules.h"
#include "channel/frame_section.h"
#include "tools/test_writer/pattern.h"

namespace qz {

namespace {

HRESULT LastError() noexcept {
    const DWORD error = GetLastError();
    return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Holds the writer's mutex for one write; the wait is bounded only by the camera's own short
// copies, as the writer protocol expects.
class ScopedLock {
  public:
    explicit ScopedLock(WriterChannel& channel) noexcept : m_channel(channel) {
        m_held = channel.Lock();
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    ~ScopedLock() {
        if (m_held) m_channel.Unlock();
    }
    bool Held() const noexcept { return m_held; }

  private:
    WriterChannel& m_channel;
    bool m_held;
};

void StoreHeader(uint8_t* view, uint32_t length, const FrameHeader& header) noexcept {
    std::memcpy(view + offsetof(FrameSection, length), &length, sizeof length);
    std::memcpy(view + offsetof(FrameSection, header), &header, sizeof header);
}

}  // namespace

WriterChannel::~WriterChannel() {
    if (m_view != nullptr) UnmapViewOfFile(m_view);
    if (m_event != nullptr) CloseHandle(m_event);
    if (m_mapping != nullptr) CloseHandle(m_mapping);
    if (m_mutex != nullptr) CloseHandle(m_mutex);
}

HRESULT WriterChannel::Open() noexcept {
    if (m_mutex != nullptr) return E_UNEXPECTED;
    m_mutex = CreateMutexW(nullptr, FALSE, kMutexName);
    if (m_mutex == nullptr) return LastError();
    m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSectionBytes,
                                   kSectionName);
    if (m_mapping == nullptr) return LastError();
    m_view = static_cast<uint8_t*>(MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (m_view == nullptr) return LastError();
    m_viewBytes = MappedViewBytes(m_view);
    m_event = CreateEventW(nullptr, FALSE, FALSE, kEventName);
    if (m_event == nullptr) return LastError();
    return S_OK;
}

bool WriterChannel::Lock(DWORD timeoutMs) noexcept {
    if (m_mutex == nullptr) return false;
    const DWORD wait = WaitForSingleObject(m_mutex, timeoutMs);
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

void WriterChannel::Unlock() noexcept {
    if (m_mutex != nullptr) ReleaseMutex(m_mutex);
}

bool WriterChannel::Signal() noexcept {
    return m_event != nullptr && SetEvent(m_event) != FALSE;
}

HRESULT WriterChannel::CheckFrame(int32_t width, int32_t height) const noexcept {
    if (m_view == nullptr) return E_UNEXPECTED;
    if (width < 0 || height < 0) return E_INVALIDARG;
    const uint64_t length = FrameLength(width, height);
    if (length > kCapacity || kSectionHeaderBytes + length > m_viewBytes) return E_INVALIDARG;
    return S_OK;
}

HRESULT WriterChannel::WriteFrame(int32_t width, int32_t height, int64_t stamp,
                                  const uint8_t* rgb) noexcept {
    const HRESULT check = CheckFrame(width, height);
    if (FAILED(check)) return check;
    const auto length = uint32_t(FrameLength(width, height));
    if (rgb == nullptr && length > kFrameHeaderBytes) return E_POINTER;
    ScopedLock lock(*this);
    if (!lock.Held()) return E_UNEXPECTED;
    StoreHeader(m_view, length, FrameHeader{width, height, stamp});
    if (length > kFrameHeaderBytes) {
        std::memcpy(m_view + offsetof(FrameSection, pixels), rgb, length - kFrameHeaderBytes);
    }
    return S_OK;
}

HRESULT WriterChannel::WritePattern(int32_t width, int32_t height, int64_t stamp,
                                    uint32_t seed) noexcept {
    const HRESULT check = CheckFrame(width, height);
    if (FAILED(check)) return check;
    ScopedLock lock(*this);
    if (!lock.Held()) return E_UNEXPECTED;
    StoreHeader(m_view, uint32_t(FrameLength(width, height)), FrameHeader{width, height, stamp});
    FillPattern(m_view + offsetof(FrameSection, pixels), uint32_t(width), uint32_t(height), seed);
    return S_OK;
}

HRESULT WriterChannel::WriteRaw(uint32_t length, const FrameHeader& header, const uint8_t* bytes,
                                size_t byteCount) noexcept {
    if (m_view == nullptr || m_viewBytes < offsetof(FrameSection, pixels)) return E_UNEXPECTED;
    if (bytes == nullptr && byteCount > 0) return E_POINTER;
    ScopedLock lock(*this);
    if (!lock.Held()) return E_UNEXPECTED;
    StoreHeader(m_view, length, header);
    const size_t room = m_viewBytes - offsetof(FrameSection, pixels);
    if (byteCount > 0) {
        std::memcpy(m_view + offsetof(FrameSection, pixels), bytes, std::min(byteCount, room));
    }
    return S_OK;
}

}  // namespace qz
