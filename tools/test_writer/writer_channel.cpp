/*
 * Wraps the C writer API in WriterChannel and turns each QZResult, together with the writer's
 * last_error, into an HRESULT. Open has to succeed before frames can be stored. WriteFrame passes
 * the caller's pixels on, and WritePattern first generates them into a buffer it keeps, while
 * WriteRaw copies straight into the mapped view under the mutex.
 */
#include "tools/test_writer/writer_channel.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "channel/frame_rules.h"
#include "tools/test_writer/pattern.h"

namespace qz {

HRESULT ToHResult(QZResult result, DWORD lastError) noexcept {
    switch (result) {
        case QZ_OK:
            return S_OK;
        case QZ_E_ARGUMENT:
            return E_POINTER;
        case QZ_E_NEGATIVE_SIZE:
        case QZ_E_TOO_BIG:
        case QZ_E_SECTION_SMALL:
        case QZ_E_PIXELS_SHORT:
            return E_INVALIDARG;
        case QZ_E_TIMEOUT:
            return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
        case QZ_E_MUTEX:
        case QZ_E_SECTION:
        case QZ_E_VIEW:
        case QZ_E_EVENT:
        case QZ_E_SECTION_FILE:
            // HRESULT_FROM_WIN32(0) is S_OK, so a failure that left no error code becomes E_FAIL
            // instead of reading as success.
            return lastError != 0 ? HRESULT_FROM_WIN32(lastError) : E_FAIL;
        case QZ_E_NOT_OPEN:
            break;
    }
    return E_UNEXPECTED;
}

HRESULT WriterChannel::Open() noexcept {
    if (m_opened) return E_UNEXPECTED;
    // Set before the attempt, so a failed Open also uses up the one call.
    m_opened = true;
    const QZResult result = qz_writer_open(&m_writer);
    return ToHResult(result, m_writer.last_error);
}

HRESULT WriterChannel::WriteFrame(int32_t width, int32_t height, int64_t stamp,
                                  const uint8_t* rgb) noexcept {
    // The caller promises width * height * 3 bytes; the store checks the sizes itself.
    return ToHResult(qz_writer_store(&m_writer, width, height, stamp, rgb, SIZE_MAX, INFINITE),
                     m_writer.last_error);
}

HRESULT WriterChannel::WritePattern(int32_t width, int32_t height, int64_t stamp,
                                    uint32_t seed) noexcept {
    // Checked before the size arithmetic, so a negative size never reaches the casts or the
    // allocation.
    const QZResult check = qz_writer_check(&m_writer, width, height, SIZE_MAX);
    if (check != QZ_OK) return ToHResult(check, m_writer.last_error);
    // Leaves width * height * 3: a 4 x 2 frame gives 24 bytes.
    const size_t bytes = size_t(FrameLength(width, height) - kFrameHeaderBytes);
    try {
        m_pattern.resize(bytes);
    } catch (const std::bad_alloc&) {
        // An exception leaving a noexcept function would end the process.
        return E_OUTOFMEMORY;
    }
    FillPattern(m_pattern.data(), uint32_t(width), uint32_t(height), seed);
    return ToHResult(
        qz_writer_store(&m_writer, width, height, stamp, m_pattern.data(), bytes, INFINITE),
        m_writer.last_error);
}

HRESULT WriterChannel::WriteRaw(uint32_t length, const FrameHeader& header, const uint8_t* bytes,
                                size_t byteCount) noexcept {
    uint8_t* view = m_writer.view;
    if (view == nullptr || m_writer.view_bytes < offsetof(FrameSection, pixels)) {
        return E_UNEXPECTED;
    }
    if (bytes == nullptr && byteCount > 0) return E_POINTER;
    if (!Lock()) return E_UNEXPECTED;
    std::memcpy(view + offsetof(FrameSection, length), &length, sizeof length);
    std::memcpy(view + offsetof(FrameSection, header), &header, sizeof header);
    // Cannot wrap below zero, because a view smaller than this offset was turned away above.
    const size_t room = m_writer.view_bytes - offsetof(FrameSection, pixels);
    if (byteCount > 0) {
        // Surplus bytes are dropped silently: with room for 100, a byteCount of 150 copies 100 and
        // still answers S_OK.
        std::memcpy(view + offsetof(FrameSection, pixels), bytes, std::min(byteCount, room));
    }
    Unlock();
    return S_OK;
}

}  // namespace qz
