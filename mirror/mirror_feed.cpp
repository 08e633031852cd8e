/*
 * Gives the stream worker the newest frame from the mirror by way of two private buffers. Read
 * opens the mirror if needed, marks it as watched, copies the slot into the spare and swaps the
 * buffers when a whole new frame arrived. The pixels handed out point into the feed's own copy, so
 * the caller must finish with them before later Reads reuse that buffer.
 */
#include "mirror/mirror_feed.h"

#include <windows.h>

#include <cstring>
#include <new>
#include <utility>

#include "mirror/mirror_layout.h"

namespace qz::mirror {

MirrorFeed::MirrorFeed(const wchar_t* name) noexcept : m_name(name) {
    EnsureOpen(GetTickCount64());
}

void MirrorFeed::SetWatching(bool watching, int64_t avgTimePerFrame) noexcept {
    // Stored before the release below, so a Read that sees the flag set also sees this interval or
    // a newer one.
    m_interval.store(avgTimePerFrame, std::memory_order_relaxed);
    m_watching.store(watching, std::memory_order_release);
}

bool MirrorFeed::EnsureOpen(uint64_t now) noexcept {
    if (m_mirror) return true;
    if (m_attempted && TickDistance(m_lastAttempt, now) < kReopenMs) return false;
    m_attempted = true;
    m_lastAttempt = now;
    return SUCCEEDED(CreateMirror(&m_mirror, m_name));
}

bool MirrorFeed::Grow(uint32_t length) noexcept {
    if (length <= m_spareRoom) return true;
    if (length > kSlotCapacity) return false;  // ReadSlot refuses it anyway
    // Grows only: a stream's frames keep one size, so this happens about twice per stream.
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[length]);
    // On failure the old buffer and its recorded room stay in agreement.
    if (!bigger) return false;
    m_spare = std::move(bigger);
    m_spareRoom = length;
    return true;
}

bool MirrorFeed::Read(qz::FeedFrame* frame) noexcept {
    if (frame == nullptr) return false;
    *frame = qz::FeedFrame{};
    const uint64_t now = GetTickCount64();
    if (!EnsureOpen(now)) return false;
    uint8_t* base = m_mirror.Base();
    if (m_watching.load(std::memory_order_acquire) && IsOurLayout(base, m_mirror.bytes)) {
        MarkWatching(base, now, m_interval.load(std::memory_order_relaxed));
    }
    // The result may be ignored because ReadSlot is given the spare's real room.
    Grow(SlotLength(base, m_mirror.bytes));
    uint32_t copied = 0;
    // After a dropped copy m_copySequence still holds the old value; passing the odd 1 instead
    // keeps the same slot from counting as unchanged.
    uint32_t sequence = m_copyLength != 0 ? m_copySequence : 1;
    switch (ReadSlot(base, m_mirror.bytes, now, m_spare.get(), m_spareRoom, &copied, &sequence)) {
        case SlotRead::kFrame:
            // Buffer and room must change places together, as the two buffers grow separately.
            std::swap(m_copy, m_spare);
            std::swap(m_copyRoom, m_spareRoom);
            m_copyLength = copied;
            m_copySequence = sequence;
            break;
        case SlotRead::kUnchanged:
        case SlotRead::kTorn:
            break;  // the last good copy, if there is one
        case SlotRead::kNoRelay:
        case SlotRead::kNoFrame:
        case SlotRead::kBadLength:
            m_copyLength = 0;
            break;
    }
    // Also keeps the subtraction below from wrapping on a length shorter than the header.
    if (m_copyLength < kFrameHeaderBytes) return false;
    std::memcpy(&frame->header, m_copy.get(), kFrameHeaderBytes);
    frame->pixels = m_copy.get() + kFrameHeaderBytes;
    frame->pixelBytes = m_copyLength - kFrameHeaderBytes;
    return true;
}

std::unique_ptr<qz::IFrameFeed> MakeMirrorFeed(void*) noexcept {
    return std::unique_ptr<qz::IFrameFeed>(new (std::nothrow) MirrorFeed(kMirrorName));
}

}  // namespace qz::mirror
