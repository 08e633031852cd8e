#include "filter/video_format.h"

namespace qz {

namespace {

constexpr FrameSize kCapabilities[kCapabilityCount] = {
    {640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1980, 1080},
};

uint32_t AbsHeight(int32_t height) {
    // Negating in unsigned arithmetic keeps INT32_MIN defined (2^31).
    return height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
}

}  // namespace

uint32_t ImageStride(int32_t width) {
    const uint32_t bits = static_cast<uint32_t>(kBitsPerPixel) * static_cast<uint32_t>(width);
    return (bits + 31u) / 32u * 4u;
}

uint32_t ImageSize(int32_t width, int32_t height) {
    return ImageStride(width) * AbsHeight(height);
}

bool ImageSizeFits(int32_t width, int32_t height) {
    if (width <= 0 || height == 0) {
        return true;
    }
    const uint64_t stride = (uint64_t{24} * static_cast<uint64_t>(width) + 31) / 32 * 4;
    return stride * AbsHeight(height) <= UINT32_MAX;
}

FrameSize CapabilityAt(int index) {
    const unsigned i = static_cast<unsigned>(index);
    return i < static_cast<unsigned>(kCapabilityCount) ? kCapabilities[i] : kCapabilities[0];
}

}  // namespace qz
