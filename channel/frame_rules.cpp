#include "channel/frame_rules.h"

#include <algorithm>
#include <cstring>

namespace qz {

namespace {

// One page: the unit in which a section gets its backing store.
constexpr size_t kZeroBlockBytes = 4096;

bool IsAllZero(const uint8_t* bytes, size_t n) noexcept {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + i, sizeof word);
        any |= word;
    }
    for (; i < n; ++i) any |= bytes[i];
    return any == 0;
}

}  // namespace

bool InitialiseSection(uint8_t* bytes, size_t size) noexcept {
    if (bytes == nullptr || size < kInitialSectionBytes) return false;
    const size_t used = std::min<size_t>(size, kSectionBytes);
    // Only blocks that hold something are written. A page of a fresh section is never written
    // (the first, with the header, aside), so the opening does not make the system give every
    // page of the section its backing store at once: where that store is a file (Wine backs
    // every section with one), writing a page for which the disk has no room faults.
    for (size_t at = 0; at < used; at += kZeroBlockBytes) {
        const size_t n = std::min(kZeroBlockBytes, used - at);
        if (!IsAllZero(bytes + at, n)) std::memset(bytes + at, 0, n);
    }
    const uint32_t capacity = uint32_t(std::min<size_t>(kCapacity, used - kSectionHeaderBytes));
    const uint32_t length = kInitialLength;
    const FrameHeader header{1, 1, 0};
    // memcpy: the section is plain bytes; nothing promises the caller's pointer is aligned.
    std::memcpy(bytes + offsetof(FrameSection, capacity), &capacity, sizeof capacity);
    std::memcpy(bytes + offsetof(FrameSection, length), &length, sizeof length);
    std::memcpy(bytes + offsetof(FrameSection, header), &header, sizeof header);
    return true;
}

}  // namespace qz
