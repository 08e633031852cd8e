#include "mirror/mirror_layout.h"

#include <cstring>

namespace qz::mirror {
namespace {

// The mirror is memory of two processes: every field another process may change at the same
// time is read and written with atomic operations of its own width. The views are page-aligned
// and the layout keeps every field at a multiple of its width.
template <class T>
T* Field(uint8_t* base, size_t offset) noexcept {
    return reinterpret_cast<T*>(base + offset);
}
template <class T>
const T* Field(const uint8_t* base, size_t offset) noexcept {
    return reinterpret_cast<const T*>(base + offset);
}

#define QZ_FIELD(base, name) Field<decltype(MirrorHeader::name)>(base, offsetof(MirrorHeader, name))

template <class T>
T Load(const T* p, int order = __ATOMIC_ACQUIRE) noexcept {
    return __atomic_load_n(p, order);
}
template <class T>
void Store(T* p, T value, int order = __ATOMIC_RELEASE) noexcept {
    __atomic_store_n(p, value, order);
}

bool LengthFitsSlot(uint32_t length, size_t viewBytes) noexcept {
    return length >= kFrameHeaderBytes && length <= kSlotCapacity && viewBytes >= kHeaderBytes &&
           length <= viewBytes - kHeaderBytes;
}

}  // namespace

bool IsOurLayout(const uint8_t* base, size_t bytes) noexcept {
    if (base == nullptr || bytes < kHeaderBytes) return false;
    return Load(QZ_FIELD(base, magic)) == kMagic && Load(QZ_FIELD(base, version)) == kVersion &&
           Load(QZ_FIELD(base, headerBytes)) == kHeaderBytes &&
           Load(QZ_FIELD(base, capacity)) == kSlotCapacity;
}

bool InitialiseMirror(uint8_t* base, size_t bytes) noexcept {
    if (base == nullptr || bytes < kHeaderBytes) return false;
    std::memset(base, 0, kHeaderBytes);
    Store(QZ_FIELD(base, headerBytes), kHeaderBytes);
    Store(QZ_FIELD(base, capacity), kSlotCapacity);
    Store(QZ_FIELD(base, version), kVersion);
    // Last: a relay that opens the mirror meanwhile takes it for ours only once it is complete.
    Store(QZ_FIELD(base, magic), kMagic);
    return true;
}

void MarkWatching(uint8_t* base, uint64_t now, int64_t interval) noexcept {
    Store(QZ_FIELD(base, interval), interval);
    Store(QZ_FIELD(base, watchTick), now);
}

uint32_t SlotLength(const uint8_t* base, size_t viewBytes) noexcept {
    if (base == nullptr || viewBytes < kHeaderBytes) return 0;
    return Load(QZ_FIELD(base, length));
}

SlotRead ReadSlot(const uint8_t* base, size_t viewBytes, uint64_t now, uint8_t* copy,
                  size_t copyRoom, uint32_t* copied, uint32_t* keptSequence) noexcept {
    *copied = 0;
    if (!IsOurLayout(base, viewBytes)) return SlotRead::kBadLength;
    if (!IsFresh(Load(QZ_FIELD(base, relayTick)), now, kRelayStaleMs)) return SlotRead::kNoRelay;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint32_t before = Load(QZ_FIELD(base, sequence));
        if ((before & 1u) != 0) continue;  // being written
        if (keptSequence != nullptr && before == *keptSequence) return SlotRead::kUnchanged;
        // Read once: a relay that changes it during the copy cannot make the copy overrun.
        const uint32_t length = Load(QZ_FIELD(base, length), __ATOMIC_RELAXED);
        const bool fits = LengthFitsSlot(length, viewBytes);
        if (fits && length <= copyRoom && copy != nullptr) {
            std::memcpy(copy, base + kHeaderBytes, length);
        }
        // Orders the copy before the second look at the sequence.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (Load(QZ_FIELD(base, sequence), __ATOMIC_RELAXED) != before) continue;
        if (length == 0) return SlotRead::kNoFrame;
        if (!fits) return SlotRead::kBadLength;
        // Longer than the caller sized for: the slot changed since it looked.
        if (length > copyRoom || copy == nullptr) continue;
        *copied = length;
        if (keptSequence != nullptr) *keptSequence = before;
        return SlotRead::kFrame;
    }
    return SlotRead::kTorn;
}

WatchState ReadWatch(const uint8_t* base, uint64_t now) noexcept {
    WatchState state{false, 0};
    if (!IsOurLayout(base, kHeaderBytes)) return state;
    state.watched = IsFresh(Load(QZ_FIELD(base, watchTick)), now, kWatchStaleMs);
    state.interval = Load(QZ_FIELD(base, interval));
    return state;
}

uint32_t PassIntervalMs(int64_t interval) noexcept {
    constexpr int64_t kDefault = 666666;  // 15 frames per second
    constexpr int64_t kMinMs = 10;
    constexpr int64_t kMaxMs = 500;
    const int64_t ms = (interval > 0 ? interval : kDefault) / 10000;
    return uint32_t(ms < kMinMs ? kMinMs : ms > kMaxMs ? kMaxMs : ms);
}

bool MayWrite(const uint8_t* base, uint32_t pid, uint64_t now) noexcept {
    const uint32_t owner = Load(QZ_FIELD(base, writerPid));
    return owner == 0 || owner == pid ||
           !IsFresh(Load(QZ_FIELD(base, relayTick)), now, kRelayStaleMs);
}

void WriteSlot(uint8_t* base, size_t viewBytes, const uint8_t* payload, uint32_t length,
               uint64_t now, uint32_t pid) noexcept {
    if (base == nullptr || viewBytes < kHeaderBytes) return;
    if (payload == nullptr || !LengthFitsSlot(length, viewBytes)) length = 0;
    uint32_t* sequence = QZ_FIELD(base, sequence);
    // A sequence left odd (a relay that ended mid-write) goes on to the next odd value, so a
    // reader that saw the old odd value does not take the new one for complete.
    const uint32_t was = Load(sequence, __ATOMIC_RELAXED);
    const uint32_t writing = (was & 1u) != 0 ? was + 2u : was + 1u;
    Store(sequence, writing, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (length != 0) std::memcpy(base + kHeaderBytes, payload, length);
    Store(QZ_FIELD(base, length), length, __ATOMIC_RELAXED);
    Store(QZ_FIELD(base, writerPid), pid, __ATOMIC_RELAXED);
    Store(QZ_FIELD(base, relayTick), now, __ATOMIC_RELAXED);
    Store(sequence, writing + 1u);
}

void Beat(uint8_t* base, uint64_t now, uint32_t pid) noexcept {
    Store(QZ_FIELD(base, writerPid), pid);
    Store(QZ_FIELD(base, relayTick), now);
}

void Leave(uint8_t* base, size_t viewBytes, uint32_t pid) noexcept {
    if (base == nullptr || viewBytes < kHeaderBytes) return;
    if (Load(QZ_FIELD(base, writerPid)) != pid) return;
    WriteSlot(base, viewBytes, nullptr, 0, 0, 0);
}

#undef QZ_FIELD

}  // namespace qz::mirror
