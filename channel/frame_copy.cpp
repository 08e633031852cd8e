#include "channel/frame_copy.h"

#include <new>
#include <utility>

namespace qz {

const uint8_t kInitialPayload[kInitialLength] = {1, 0, 0, 0, 1, 0, 0, 0};  // 1 x 1, stamp 0, black

FrameView ViewOfCopy(const uint8_t* copy, uint32_t copyLength) noexcept {
    if (copy == nullptr) {
        copy = kInitialPayload;
        copyLength = kInitialLength;
    }
    FrameView view{};
    std::memcpy(&view.header, copy, sizeof view.header);
    view.pixels = copy + kFrameHeaderBytes;
    view.pixelBytes = copyLength - kFrameHeaderBytes;
    return view;
}

uint8_t* AllocateCopy(size_t bytes) noexcept {
    return new (std::nothrow) uint8_t[bytes];
}

RefreshResult RefreshCopy(const uint8_t* view, size_t viewBytes, std::unique_ptr<uint8_t[]>& copy,
                          uint32_t& copyLength, CopyAllocator allocate) noexcept {
    if (view == nullptr || viewBytes < kSectionHeaderBytes) return RefreshResult::kIgnored;
    uint32_t length = 0;
    std::memcpy(&length, view + offsetof(FrameSection, length), sizeof length);
    // Called when a refresh is due: the writer signalled, one is owed, or there is no copy yet.
    const CopyAction action =
        DecideCopy(CopyFacts{true, copy != nullptr, length, copyLength, viewBytes});
    if (action == CopyAction::kIgnoreFrame) return RefreshResult::kIgnored;
    if (action == CopyAction::kReallocate) {
        // The new copy first: until it exists the old one is the picture the camera shows, so
        // for a moment two frame-sized buffers exist.
        std::unique_ptr<uint8_t[]> fresh(allocate(length));
        if (!fresh) return RefreshResult::kOutOfMemory;
        copy = std::move(fresh);
        copyLength = length;
    }
    std::memcpy(copy.get(), view + kSectionHeaderBytes, copyLength);
    return action == CopyAction::kReallocate ? RefreshResult::kReallocated
                                             : RefreshResult::kInPlace;
}

}  // namespace qz
