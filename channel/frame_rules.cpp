#include "channel/frame_rules.h"

#include <algorithm>
#include <cstring>

namespace qz {

bool InitialiseSection(uint8_t* bytes, size_t size) noexcept {
    if (bytes == nullptr || size < kInitialSectionBytes) return false;
    const size_t used = std::min<size_t>(size, kSectionBytes);
    std::memset(bytes, 0, used);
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
