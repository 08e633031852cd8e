// The offered formats: every layout, size and rate once, found by their fields and by equal
// fractions, with the sizes and strides that the media types state.
#include "mf/video_formats.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace qz_test {
namespace {

using qz::PixelLayout;

// Walks the table by index and looks each entry up again by its own fields, so a repeated entry
// fails both the set and the lookup. The total of 24 (2 layouts x 6 sizes x 2 rates) and the loops
// below together pin the exact content: nothing missing, nothing extra.
TEST(VideoFormats, BothLayoutsAtSixSizesAndTwoRates) {
    std::set<std::tuple<int, int32_t, int32_t, uint32_t>> seen;
    for (size_t i = 0; i < qz::VideoFormatCount(); ++i) {
        const qz::VideoFormat& f = qz::VideoFormatAt(i);
        EXPECT_TRUE(seen.emplace(int(f.layout), f.width, f.height, f.framesPerSecond).second)
            << "entry " << i << " repeats";
        EXPECT_EQ(
            qz::FindVideoFormat(qz::FourCc(f.layout), f.width, f.height, f.framesPerSecond, 1), i);
    }
    EXPECT_EQ(seen.size(), 24u);
    for (PixelLayout layout : {PixelLayout::kNv12, PixelLayout::kYuy2}) {
        // The first pair spells out the element type; the bare braces after it convert to it.
        for (auto size : {std::pair{640, 480},
                          {800, 600},
                          {1024, 768},
                          {1280, 720},
                          {1980, 1080},
                          {1920, 1080}}) {
            for (uint32_t rate : {15u, 30u}) {
                EXPECT_EQ(seen.count({int(layout), size.first, size.second, rate}), 1u);
            }
        }
    }
    // Reordering the table fails here even when all 24 entries remain.
    const qz::VideoFormat& first = qz::VideoFormatAt(0);
    EXPECT_EQ(first.layout, PixelLayout::kNv12);
    EXPECT_EQ(first.width, 1920);
    EXPECT_EQ(first.height, 1080);
    EXPECT_EQ(first.framesPerSecond, 30u);
}

TEST(VideoFormats, LookupTakesEqualFractionsAndRefusesTheRest) {
    // The count, one past the last index, is the answer for "not found".
    const size_t count = qz::VideoFormatCount();
    EXPECT_LT(qz::FindVideoFormat(qz::kFourCcNv12, 640, 480, 60, 2), count);
    // 30000/1001 is about 29.97 and is not rounded to the offered 30.
    EXPECT_EQ(qz::FindVideoFormat(qz::kFourCcNv12, 640, 480, 30000, 1001), count);
    EXPECT_EQ(qz::FindVideoFormat(qz::kFourCcNv12, 640, 480, 30, 0), count);
    EXPECT_EQ(qz::FindVideoFormat(qz::kFourCcYuy2, 640, 481, 30, 1), count);
    EXPECT_EQ(qz::FindVideoFormat(0x34324752u /* RGB24 */, 640, 480, 30, 1), count);
}

TEST(VideoFormats, SizesStridesAndIntervals) {
    const qz::VideoFormat nv12{PixelLayout::kNv12, 1980, 1080, 30};
    const qz::VideoFormat yuy2{PixelLayout::kYuy2, 1980, 1080, 15};
    EXPECT_EQ(qz::DefaultStride(nv12), 1980u);
    // NV12 adds half a byte of chroma per pixel, while its stride counts the luma row alone.
    EXPECT_EQ(qz::PictureBytes(nv12), 1980u * 1080 * 3 / 2);
    EXPECT_EQ(qz::DefaultStride(yuy2), 3960u);
    EXPECT_EQ(qz::PictureBytes(yuy2), 3960u * 1080);
    // In units of 100 ns, rounded to the nearest: 10,000,000 / 15 gives 666667, where truncation
    // would give 666666.
    EXPECT_EQ(qz::FrameInterval(nv12), 333333);
    EXPECT_EQ(qz::FrameInterval(yuy2), 666667);
}

}  // namespace
}  // namespace qz_test
