#include "filter/video_format.h"

#include <gtest/gtest.h>

#include <climits>

namespace qz {
namespace {

TEST(ImageSize, FollowsTheRowRuleModulo32Bits) {
    struct Row {
        int32_t width, height;
        uint32_t stride, size;
    };
    const Row rows[] = {
        {640, 480, 1920, 921600},
        {800, 600, 2400, 1440000},
        {1024, 768, 3072, 2359296},
        {1280, 720, 3840, 2764800},
        {1980, 1080, 5940, 6415200},
        {641, 480, 1924, 923520},  // 1923 bytes of pixels, one byte of padding
        {1, 1, 4, 4},
        {640, -480, 1920, 921600},  // top-down: same size
        {0, 480, 0, 0},
        {640, 0, 1920, 0},
        // 24 x width wraps in 32 bits before the rounding: (0x18 + 31) / 32 * 4 = 4.
        {0x40000001, 1, 4, 4},
        // 24 x width + 31 wraps to 7: stride 0.
        {0x3FFFFFFF, 4, 0, 0},
        // 300000000 x 15 = 4500000000, modulo 2^32.
        {100000000, 15, 300000000, 205032704},
        {1, INT32_MIN, 4, 0},  // |INT32_MIN| = 2^31, times 4 wraps to 0
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << " x " << r.height);
        EXPECT_EQ(ImageStride(r.width), r.stride);
        EXPECT_EQ(ImageSize(r.width, r.height), r.size);
    }
}

TEST(ImageSizeFits, RefusesOnlySizesOf2To32BytesOrMore) {
    struct Row {
        int32_t width, height;
        bool fits;
    };
    const Row rows[] = {
        {1980, 1080, true},     {1980, -1080, true},
        {0, 1080, true},        {-5, 1080, true},       // no pixels are ever written for it
        {0x3FFFFFFF, 4, false}, {0x3FFFFFFF, 1, true},  // 0xBFFFFFFC bytes
        {65536, 21846, false},                          // 196608 x 21846 bytes, just above 2^32
        {65536, 21845, true},   {65536, -21846, false},
        {1, INT32_MIN, false},  // stride 4, 2^31 rows
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << " x " << r.height);
        EXPECT_EQ(ImageSizeFits(r.width, r.height), r.fits);
    }
}

TEST(Capabilities, TableAndEveryOtherIndexTakes640x480) {
    struct Row {
        int index, width, height;
    };
    const Row rows[] = {
        {0, 640, 480}, {1, 800, 600},  {2, 1024, 768},      {3, 1280, 720},      {4, 1980, 1080},
        {5, 640, 480}, {-1, 640, 480}, {INT_MAX, 640, 480}, {INT_MIN, 640, 480},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        const FrameSize s = CapabilityAt(r.index);
        EXPECT_EQ(s.width, r.width);
        EXPECT_EQ(s.height, r.height);
    }
    EXPECT_EQ(caps::kMinBitsPerSecond, 460800);
    EXPECT_EQ(caps::kMaxBitsPerSecond, 769824000);
}

}  // namespace
}  // namespace qz
