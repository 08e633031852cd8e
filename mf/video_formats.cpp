/*
 * Builds the table of offered formats at compile time and answers lookups and size arithmetic from
 * it. A format is known by its index: FindVideoFormat turns a type's fields into one, and
 * VideoFormatAt turns it back into the entry. Nothing changes at run time, so calls need no lock.
 */
#include "mf/video_formats.h"

namespace qz {

namespace {

struct Size {
    int32_t width;
    int32_t height;
};

// 1920 x 1080 first: such applications pick the first type that fits; then the pin's sizes.
constexpr Size kSizes[] = {{1920, 1080}, {640, 480},  {800, 600},
                           {1024, 768},  {1280, 720}, {1980, 1080}};
constexpr uint32_t kRates[] = {30, 15};
constexpr PixelLayout kLayouts[] = {PixelLayout::kNv12, PixelLayout::kYuy2};

constexpr size_t kCount = sizeof(kLayouts) / sizeof(kLayouts[0]) *
                          (sizeof(kSizes) / sizeof(kSizes[0])) *
                          (sizeof(kRates) / sizeof(kRates[0]));

// 2 layouts x 6 sizes x 2 rates = 24. A longer list stops the build until the header's constant,
// which sizes arrays elsewhere, follows.
static_assert(kCount == kVideoFormatCount, "the header's count is the table's");

struct Table {
    VideoFormat entries[kCount];
    constexpr Table() : entries() {
        // Rate varies fastest, layout slowest: entry 1 is entry 0 at 15 frames per second, and
        // YUY2 begins at entry 12.
        size_t i = 0;
        for (PixelLayout layout : kLayouts) {
            for (Size size : kSizes) {
                for (uint32_t rate : kRates) {
                    entries[i++] = VideoFormat{layout, size.width, size.height, rate};
                }
            }
        }
    }
};

constexpr Table kTable;

}  // namespace

size_t VideoFormatCount() noexcept {
    return kCount;
}

const VideoFormat& VideoFormatAt(size_t index) noexcept {
    // FindVideoFormat's "none" index also lands on entry 0, so callers must compare it with the
    // count first.
    return kTable.entries[index < kCount ? index : 0];
}

uint32_t FourCc(PixelLayout layout) noexcept {
    return layout == PixelLayout::kNv12 ? kFourCcNv12 : kFourCcYuy2;
}

size_t FindVideoFormat(uint32_t fourCc, int32_t width, int32_t height, uint32_t rateNumerator,
                       uint32_t rateDenominator) noexcept {
    // A zero denominator is refused explicitly, since 0/0 would make both products 0 and match
    // either rate.
    for (size_t i = 0; i < kCount; ++i) {
        const VideoFormat& f = kTable.entries[i];
        // The rate compared as a fraction: 30/1 and 60/2 are the same rate.
        if (FourCc(f.layout) == fourCc && f.width == width && f.height == height &&
            rateDenominator != 0 &&
            uint64_t(f.framesPerSecond) * rateDenominator == uint64_t(rateNumerator)) {
            return i;
        }
    }
    return kCount;
}

uint32_t DefaultStride(const VideoFormat& format) noexcept {
    return format.layout == PixelLayout::kNv12 ? uint32_t(format.width)
                                               : 2u * uint32_t(format.width);
}

uint32_t PictureBytes(const VideoFormat& format) noexcept {
    const uint32_t pixels = uint32_t(format.width) * uint32_t(format.height);
    return format.layout == PixelLayout::kNv12 ? pixels + pixels / 2 : 2u * pixels;
}

int64_t FrameInterval(const VideoFormat& format) noexcept {
    const int64_t rate = format.framesPerSecond == 0 ? 1 : format.framesPerSecond;
    // Half the divisor is added to round: 30 gives 333333, 15 gives 666667.
    return (10000000 + rate / 2) / rate;
}

}  // namespace qz
