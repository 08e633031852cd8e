// The frame reader's private copy as plain logic: when a read refreshes it, how, and what view it
// hands out. The Win32 reader supplies only the look at the event, the lock and the mapped view.
// Platform-free.
//
// The section is written by another program, so its `length` is never trusted: a length that
// would take the header from beyond the copy (below 16) or the payload from beyond the section
// (above the payload area, or past the bytes really mapped) counts as no new frame. The last
// good copy then stays; a reader that never had one hands out the initial 1 x 1 black frame.
//
// The writer is another program and may hang while it holds the mutex, and memory may run out:
// a read never ends without a view. What could not be done is remembered (PendingWork) and done
// by a later read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "channel/frame_layout.h"
#include "channel/frame_rules.h"

namespace qz {

enum class CopyAction : uint8_t {
    kHandOutHeld,     // no new frame: neither the lock nor the section is touched
    kRefreshInPlace,  // same length as the copy: overwrite it
    kReallocate,      // no copy yet, or another length: a new copy of `length` bytes
    kIgnoreFrame,     // the section's length cannot be copied safely: counts as no new frame
};

// A read looks at the section when the writer signalled a frame or when there is no copy yet.
// The look at the event comes first, so a first read also consumes a pending signal.
constexpr bool NeedsRefresh(bool signalled, bool haveCopy) noexcept {
    return signalled || !haveCopy;
}

// Whether `length` payload bytes can be copied from a view of which `viewBytes` bytes are mapped.
constexpr bool LengthFits(uint32_t length, size_t viewBytes) noexcept {
    return length >= kFrameHeaderBytes && length <= kPayloadAreaBytes &&
           viewBytes >= kSectionHeaderBytes && length <= viewBytes - kSectionHeaderBytes;
}

// Under the lock, with the section's length just read.
constexpr CopyAction DecideRefresh(uint32_t sectionLength, bool haveCopy, uint32_t copyLength,
                                   size_t viewBytes) noexcept {
    if (!LengthFits(sectionLength, viewBytes)) return CopyAction::kIgnoreFrame;
    return haveCopy && sectionLength == copyLength ? CopyAction::kRefreshInPlace
                                                   : CopyAction::kReallocate;
}

// Everything a read knows, for the decision as a whole.
struct CopyFacts {
    bool signalled;
    bool haveCopy;
    uint32_t sectionLength;  // read only if the decision needs the section
    uint32_t copyLength;
    size_t viewBytes;
};

constexpr CopyAction DecideCopy(const CopyFacts& f) noexcept {
    if (!NeedsRefresh(f.signalled, f.haveCopy)) return CopyAction::kHandOutHeld;
    return DecideRefresh(f.sectionLength, f.haveCopy, f.copyLength, f.viewBytes);
}

// What a read hands out: the header by value, the pixels by address with their byte count.
struct FrameView {
    FrameHeader header;
    const uint8_t* pixels;
    uint32_t pixelBytes;
};

// The initial 1 x 1 black frame's payload, for a reader that has no good copy.
extern const uint8_t kInitialPayload[kInitialLength];

// The view of a copy of `copyLength` (>= 16) bytes, or of the initial frame when `copy` is null.
FrameView ViewOfCopy(const uint8_t* copy, uint32_t copyLength) noexcept;

// Allocates a private copy; null on failure. Replaceable so that a failed allocation can be tested.
using CopyAllocator = uint8_t* (*)(size_t bytes) noexcept;
uint8_t* AllocateCopy(size_t bytes) noexcept;

enum class RefreshResult : uint8_t { kInPlace, kReallocated, kIgnored, kOutOfMemory };

// Refreshes the private copy from a section view of which `viewBytes` bytes are mapped; the
// caller holds the cross-process mutex. `length` is read once, so a writer that changes it
// without the mutex still cannot make the copy overrun. A copy of another length is allocated
// before the old one goes: when that fails, the old copy (or none) stays as it was, consistent
// with `copyLength`, and the caller can hand it out and try again later.
RefreshResult RefreshCopy(const uint8_t* view, size_t viewBytes, std::unique_ptr<uint8_t[]>& copy,
                          uint32_t& copyLength, CopyAllocator allocate = AllocateCopy) noexcept;

// What a reader still owes the section between reads.
struct PendingWork {
    // The opening could not take the mutex in time, so the section still holds whatever the
    // writer left: the initial frame is written at the first read that takes the mutex, before
    // that read's refresh.
    bool initialise = false;
    // A signal was consumed by a look, but its refresh did not happen (the mutex stayed with the
    // writer, or no copy could be allocated). The auto-reset event will not say so again.
    bool refresh = false;
};

// How often a reader whose channel is not open (a name taken by an object of another kind, an
// access list that keeps it out, a section backed by a file) tries again while it streams: at
// most once per interval, counted from the last attempt, so that a camera recovers soon after the
// obstacle goes without spending a stream's time on object calls that keep failing.
inline constexpr uint64_t kReopenIntervalMs = 1000;

class ReopenSchedule {
  public:
    // Whether an attempt is due at `nowMs` (a monotonic millisecond count, wrapping allowed).
    constexpr bool Due(uint64_t nowMs) const noexcept {
        return !m_attempted || nowMs - m_lastMs >= kReopenIntervalMs;
    }
    constexpr void Attempted(uint64_t nowMs) noexcept {
        m_attempted = true;
        m_lastMs = nowMs;
    }

  private:
    bool m_attempted = false;
    uint64_t m_lastMs = 0;
};

enum class ReadNewestResult : uint8_t {
    kHeldCopy,     // no new frame: the lock was not asked for
    kRefreshed,    // the copy holds the section's frame as it stood under the lock
    kIgnored,      // the section's length could not be copied safely: counts as no new frame
    kBusy,         // the lock was not obtained in time, or the wait was aborted: refresh pending
    kOutOfMemory,  // no copy of the new length could be allocated: refresh pending
};

// One whole read, with the platform's parts passed in: `takeSignal()` is the zero-timeout look at
// the event (true only when it was set, which resets it); `lock()` returns an object that may
// hold the cross-process mutex for its lifetime, and says whether it does with `Held()`. Every
// outcome hands out a view: the newest copy, the last good one, or the initial 1 x 1 black
// frame; a pending refresh is tried again at the next read without a new signal.
template <class TakeSignal, class Lock>
ReadNewestResult ReadNewest(TakeSignal&& takeSignal, Lock&& lock, uint8_t* view, size_t viewBytes,
                            std::unique_ptr<uint8_t[]>& copy, uint32_t& copyLength,
                            PendingWork& pending, FrameView& out,
                            CopyAllocator allocate = AllocateCopy) noexcept {
    const bool signalled = takeSignal();
    ReadNewestResult outcome = ReadNewestResult::kHeldCopy;
    if (NeedsRefresh(signalled || pending.refresh, copy != nullptr)) {
        auto held = lock();
        if (!held.Held()) {
            outcome = ReadNewestResult::kBusy;
        } else {
            if (pending.initialise) {
                // The opening checked that the view holds at least the initial frame.
                InitialiseSection(view, viewBytes);
                pending.initialise = false;
            }
            switch (RefreshCopy(view, viewBytes, copy, copyLength, allocate)) {
                case RefreshResult::kInPlace:
                case RefreshResult::kReallocated:
                    outcome = ReadNewestResult::kRefreshed;
                    break;
                case RefreshResult::kIgnored:
                    outcome = ReadNewestResult::kIgnored;
                    break;
                case RefreshResult::kOutOfMemory:
                    outcome = ReadNewestResult::kOutOfMemory;
                    break;
            }
        }
        // A busy lock or a failed allocation keeps the refresh owed; a frame that was taken or
        // judged unusable settles it.
        pending.refresh =
            outcome == ReadNewestResult::kBusy || outcome == ReadNewestResult::kOutOfMemory;
    }
    out = ViewOfCopy(copy.get(), copyLength);
    return outcome;
}

}  // namespace qz
