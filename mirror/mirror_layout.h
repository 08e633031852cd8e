// The mirror: the section in the Global\ namespace through which the relay, a program in the
// user's session, hands the companion's frames to the virtual camera's media source, which runs
// in Frame Server (session 0) and cannot open the channel's own objects. docs/mirror.md is the
// reference for the layout; this header is its one definition. Platform-free.
//
// Who writes what. The source creates the mirror and writes the identity fields once, then the
// watch fields while a stream runs. The relay writes the frame slot and its own fields. Each
// side treats every field the other writes as untrusted input.
//
// No cross-process lock: the slot is a sequence lock. The relay makes `sequence` odd, writes the
// slot, makes it even again; the source copies the slot and keeps the copy only if `sequence`
// was the same even value before and after. A torn or hostile slot costs the source a retry or
// its last good copy, never a wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/frame_layout.h"

namespace qz::mirror {

// The section's name. Global\: the source lives in session 0 and the relay in the user's session.
inline constexpr wchar_t kMirrorName[] = L"Global\\QZOrvenak_Mirror";

inline constexpr uint32_t kMagic = 0x524D5A51u;  // "QZMR" in memory order
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderBytes = 64;                            // the slot starts here
inline constexpr uint32_t kSlotCapacity = kCapacity;                    // 12000000, as the channel
inline constexpr uint32_t kMirrorBytes = kHeaderBytes + kSlotCapacity;  // 12000064

// The relay's frame is fresh while its last pass is at most this old; older, the source shows
// black (the relay ended, hangs, or was never there).
inline constexpr uint64_t kRelayStaleMs = 1000;
// A stream counts as watched while a source said so at most this long ago: a source that ends
// without a word (a crashed service) stops the relay after this long.
inline constexpr uint64_t kWatchStaleMs = 1500;
// How many times a read retries a slot that was being written before it keeps its last copy.
inline constexpr int kReadAttempts = 3;

#pragma pack(push, 1)
struct MirrorHeader {
    // Identity, written once by the source that created the mirror.
    uint32_t magic;        // 0: kMagic
    uint32_t version;      // 4: kVersion
    uint32_t headerBytes;  // 8: kHeaderBytes
    uint32_t capacity;     // 12: kSlotCapacity
    // The source's watch fields.
    uint64_t watchTick;  // 16: system tick (ms) of the last moment a stream said it runs; 0 never
    int64_t interval;    // 24: that stream's frame interval, 100 ns units
    // The relay's fields.
    uint32_t sequence;     // 32: odd while the relay writes the slot
    uint32_t length;       // 36: slot bytes: frame header + pixel bytes; 0 = no frame
    uint64_t relayTick;    // 40: system tick (ms) of the relay's last pass; 0 = no relay
    uint32_t writerPid;    // 48: process id of the relay that writes the slot
    uint8_t reserved[12];  // 52: zero
};
#pragma pack(pop)

static_assert(sizeof(MirrorHeader) == kHeaderBytes, "mirror header size");
static_assert(offsetof(MirrorHeader, watchTick) % 8 == 0, "64-bit fields are 8-aligned");
static_assert(offsetof(MirrorHeader, interval) % 8 == 0, "64-bit fields are 8-aligned");
static_assert(offsetof(MirrorHeader, relayTick) % 8 == 0, "64-bit fields are 8-aligned");
static_assert(offsetof(MirrorHeader, sequence) % 4 == 0, "sequence is 4-aligned");

// Whether the first `bytes` bytes (a page-aligned view) hold the header of this layout.
bool IsOurLayout(const uint8_t* base, size_t bytes) noexcept;

// The source that created the mirror writes the identity and zeroes the other header fields.
// False, and nothing written, when fewer than the header's bytes exist.
bool InitialiseMirror(uint8_t* base, size_t bytes) noexcept;

// Ages of system ticks. A tick in the future (a hostile or confused writer) counts by its
// distance too, so neither side can be made to trust a value for ever.
constexpr uint64_t TickDistance(uint64_t tick, uint64_t now) noexcept {
    return now >= tick ? now - tick : tick - now;
}
constexpr bool IsFresh(uint64_t tick, uint64_t now, uint64_t staleMs) noexcept {
    return tick != 0 && TickDistance(tick, now) <= staleMs;
}

// ---- The source's side -------------------------------------------------------------------

// A stream runs: the relay reads this. Several sources may share one mirror; each refreshes it.
void MarkWatching(uint8_t* base, uint64_t now, int64_t interval) noexcept;

enum class SlotRead : uint8_t {
    kFrame,      // a complete frame was copied
    kNoRelay,    // no relay pass recently: black
    kNoFrame,    // the relay says there is no frame (no companion): black
    kBadLength,  // the slot's length cannot be copied within the slot or the view: black
    kTorn,       // every attempt found the slot being written: the caller keeps its last copy
    kUnchanged,  // the slot still holds the frame of `*keptSequence`: nothing was copied
};

// Copies the slot's payload (frame header + pixel bytes) into `copy`, which holds `copyRoom`
// bytes, if the relay is fresh and the slot complete; `*copied` receives the payload's length.
// `viewBytes` is how much of the view really exists. Never waits; reads nothing outside the
// first `viewBytes` bytes of `base` and writes nothing past `copyRoom` bytes of `copy`. The
// caller sizes `copy` from `SlotLength` first (a longer length found during the copy is a torn
// read, never an overrun). With `keptSequence`, a slot whose complete frame is the one of that
// sequence is not copied again (kUnchanged), and a frame copied stores its sequence there; an odd
// value keeps nothing.
SlotRead ReadSlot(const uint8_t* base, size_t viewBytes, uint64_t now, uint8_t* copy,
                  size_t copyRoom, uint32_t* copied, uint32_t* keptSequence = nullptr) noexcept;

// The slot's length as it stands (for sizing the copy), 0 if the view is too small for a header.
uint32_t SlotLength(const uint8_t* base, size_t viewBytes) noexcept;

// ---- The relay's side --------------------------------------------------------------------

// The relay's view of the source's watch fields.
struct WatchState {
    bool watched;
    int64_t interval;  // 100 ns units, as the source wrote it (untrusted)
};
WatchState ReadWatch(const uint8_t* base, uint64_t now) noexcept;

// How long the relay waits between two passes while a stream runs: the stream's frame interval
// in milliseconds, held within 10..500 ms whatever the source wrote (0 and negatives give the
// 15 frames per second default).
uint32_t PassIntervalMs(int64_t interval) noexcept;

// Whether relay `pid` may write the slot now: nobody owns it, it owns it, or the owner is stale.
bool MayWrite(const uint8_t* base, uint32_t pid, uint64_t now) noexcept;

// Writes a payload of `length` bytes (frame header first) into the slot under the sequence lock,
// with the relay's tick and pid. `length` is cut to nothing (no frame) when it is below the
// frame header or above the slot; `viewBytes` bounds everything written.
void WriteSlot(uint8_t* base, size_t viewBytes, const uint8_t* payload, uint32_t length,
               uint64_t now, uint32_t pid) noexcept;

// A pass without a new frame: the relay is alive and the slot stays as it is.
void Beat(uint8_t* base, uint64_t now, uint32_t pid) noexcept;

// The relay leaves: no frame and no relay, so the source turns black at once.
void Leave(uint8_t* base, size_t viewBytes, uint32_t pid) noexcept;

}  // namespace qz::mirror
