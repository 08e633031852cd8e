// The media source's frame feed from the mirror: the frames the relay copied there from the
// companion's channel. The feed creates or opens the mirror when it is made (the source makes
// its feed at its first Start, not when it is constructed), so that the cost stays out of the
// first sample's time; a Read tries again at most once a second while that fails. A Read never
// waits for another process: the mirror has no cross-process lock (mirror_layout.h).
//
// Threads: as IFrameFeed: Read on one stream worker at a time; SetWatching from any thread (it
// only records, and the next Read tells the relay).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "mf/frame_feed.h"
#include "mirror/mirror_section.h"

namespace qz::mirror {

// How long after a failed creation or opening the feed tries again.
inline constexpr uint64_t kReopenMs = 1000;

class MirrorFeed final : public qz::IFrameFeed {
  public:
    // `name` is the mirror's name (kMirrorName; tests pass their own). Never null, kept as given.
    explicit MirrorFeed(const wchar_t* name) noexcept;
    MirrorFeed(const MirrorFeed&) = delete;
    MirrorFeed& operator=(const MirrorFeed&) = delete;
    ~MirrorFeed() override = default;

    void SetWatching(bool watching, int64_t avgTimePerFrame) noexcept override;

    // The newest complete frame the relay left, copied into the feed's own copy; false (black)
    // when there is no mirror, no fresh relay, no frame, or only a slot that breaks the rules.
    // A slot that the relay is writing at every attempt gives the last good copy, if any.
    bool Read(qz::FeedFrame* frame) noexcept override;

  private:
    bool EnsureOpen(uint64_t now) noexcept;
    bool Grow(uint32_t length) noexcept;

    const wchar_t* m_name;
    std::atomic<bool> m_watching{false};
    std::atomic<int64_t> m_interval{0};
    // The worker's own: the mapped mirror, when the last attempt was made, the private copy.
    MirrorView m_mirror;
    uint64_t m_lastAttempt = 0;
    bool m_attempted = false;
    // The slot is copied into the spare, which becomes the copy only when the read was whole: a
    // read that the relay tears must not spoil the copy that is handed out.
    std::unique_ptr<uint8_t[]> m_copy;
    std::unique_ptr<uint8_t[]> m_spare;
    size_t m_copyRoom = 0;
    size_t m_spareRoom = 0;
    uint32_t m_copyLength = 0;    // 0: no good copy
    uint32_t m_copySequence = 1;  // the slot's sequence of the copy; odd: none
};

// The product's feed for the media source's feed factory (mf/feed_factory.h): a MirrorFeed on
// kMirrorName; null only when memory runs out. `context` is not used.
std::unique_ptr<qz::IFrameFeed> MakeMirrorFeed(void* context) noexcept;

}  // namespace qz::mirror
