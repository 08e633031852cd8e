/*
 * Checks the arithmetic and the negotiation rules of a 24-bit video output against literal
 * numbers. Row stride and image size come first, with their 32-bit wrapping, then the rules built
 * on them: which sizes and proposed header blocks are accepted, how large the buffers must be, and
 * how a stride is recovered from what was agreed. Most tests run a table of rows in a loop, and
 * SCOPED_TRACE makes a failure name its row. Block() builds the raw header bytes that the
 * acceptance and connection tests feed in.
 */
#include "filter/video_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace qz_test {
namespace {

using namespace qz;

// The stride is (24 x width + 31) / 32 * 4 with the sum taken modulo 2^32, and the size is the
// stride times |height|, again modulo 2^32. For width 641, 15384 + 31 = 15415, divided by 32 gives
// 481, times 4 gives 1924, and 480 such rows make 923520 bytes.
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

// ImageSize() wraps silently, so this predicate is what tells a true size from a wrapped one. Both
// the row rule and the product with the height have to stay below 2^32.
TEST(ImageSizeFits, RefusesOnlySizesOf2To32BytesOrMore) {
    struct Row {
        int32_t width, height;
        bool fits;
    };
    // Zero and negative widths pass here. AcceptFormat and ConnectionFits refuse those sizes
    // themselves, so this predicate alone does not make a size usable. At the upper edge,
    // 178956969 x 24 + 31 = 4294967287 is nine below 2^32, and one pixel more wraps.
    const Row rows[] = {
        {1980, 1080, true},
        {1980, -1080, true},
        {0, 1080, true},
        {-5, 1080, true},  // no pixels are ever written for it
        {0x3FFFFFFF, 4, false},
        // 0xBFFFFFFC bytes would fit, but 24 x width wraps in the row rule: ImageSize() says 0.
        {0x3FFFFFFF, 1, false},
        {402697131, 3, false},  // wraps to 923520 bytes for a real 3.6 GB
        {178956969, 1, true},   // the widest row whose 24 x width + 31 stays below 2^32
        {178956970, 1, false},
        {65536, 21846, false},  // 196608 x 21846 bytes, just above 2^32
        {65536, 21845, true},
        {65536, -21846, false},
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
    // Indexes 0 to 4 are the table. 5 is the first past its end, and -1 and the two int limits
    // need a bounds check on both sides that does no arithmetic able to overflow.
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

// A VIDEOINFOHEADER block as a client would hand it in, written at the platform's offsets.
std::vector<uint8_t> Block(int64_t interval, int32_t width, int32_t height, uint16_t bits = 24,
                           uint32_t compression = 0, size_t bytes = kVideoInfoHeaderBytes) {
    // The vector starts with at least 72 bytes so that the field writes below stay in bounds even
    // when a shorter block is asked for. The 0xAB filler leaves every field not written here as
    // noise, so an accepted block shows that those fields do not decide the answer.
    std::vector<uint8_t> b(bytes < 72 ? 72 : bytes, 0xAB);
    std::memcpy(&b[vih::kAvgTimePerFrame], &interval, 8);
    std::memcpy(&b[vih::kWidth], &width, 4);
    std::memcpy(&b[vih::kHeight], &height, 4);
    std::memcpy(&b[vih::kBitCount], &bits, 2);
    std::memcpy(&b[vih::kCompression], &compression, 4);
    // Cutting to the requested length comes after the writes, so a block of 87 bytes really ends
    // there.
    b.resize(bytes);
    return b;
}

TEST(AcceptFormat, TakesOnlyRgb24InAVideoInfoHeader) {
    const auto good = Block(333333, 320, 240);
    const auto whole = Block(333333, 320, 240, 24, 0, 1128);
    const auto topDown = Block(333333, 320, -240);
    const auto zeroWidth = Block(333333, 0, 240);
    const auto zeroHeight = Block(333333, 320, 0);
    const auto negativeWidth = Block(333333, -320, 240);
    const auto wraps = Block(333333, 65536, 21846);
    const auto negativeInterval = Block(-333333, 320, 240);
    // Intervals count 100 ns units, so 10000 is exactly 1 ms and 9999 is the nearest value below
    // the limit.
    const auto belowOneMs = Block(9999, 320, 240);
    const auto oneMs = Block(10000, 320, 240);
    const auto unspecified = Block(0, 320, 240);
    const auto shortBlock = Block(333333, 320, 240, 24, 0, 87);
    const auto bits32 = Block(333333, 320, 240, 32);
    const auto compressed = Block(333333, 320, 240, 24, 0x32595559);  // 'YUY2'
    struct Row {
        const char* what;
        bool videoInfo, video, rgb24;
        const std::vector<uint8_t>* block;
        size_t bytes;
        FormatAnswer answer;
    };
    // Each refused row departs from the good proposal in one respect, so its answer can be put
    // down to that alone. A missing block has its own answer, kNoBlock, apart from kInvalid.
    const Row rows[] = {
        {"uncompressed RGB24", true, true, true, &good, 88, FormatAnswer::kAccepted},
        {"a whole VIDEOINFO", true, true, true, &whole, 1128, FormatAnswer::kAccepted},
        {"no block", true, true, true, nullptr, 88, FormatAnswer::kNoBlock},
        {"block shorter than the header", true, true, true, &shortBlock, 87,
         FormatAnswer::kInvalid},
        {"other format type", false, true, true, &good, 88, FormatAnswer::kInvalid},
        {"other major type", true, false, true, &good, 88, FormatAnswer::kInvalid},
        {"other subtype", true, true, false, &good, 88, FormatAnswer::kInvalid},
        {"32 bits a pixel", true, true, true, &bits32, 88, FormatAnswer::kInvalid},
        {"compressed", true, true, true, &compressed, 88, FormatAnswer::kInvalid},
        // Sizes the pin cannot produce: a top-down picture, no pixels, a wrapping image.
        {"negative (top-down) height", true, true, true, &topDown, 88, FormatAnswer::kInvalid},
        {"zero width", true, true, true, &zeroWidth, 88, FormatAnswer::kInvalid},
        {"zero height", true, true, true, &zeroHeight, 88, FormatAnswer::kInvalid},
        {"negative width", true, true, true, &negativeWidth, 88, FormatAnswer::kInvalid},
        {"image of 2^32 bytes or more", true, true, true, &wraps, 88, FormatAnswer::kInvalid},
        // Intervals it cannot pace.
        {"negative interval", true, true, true, &negativeInterval, 88, FormatAnswer::kInvalid},
        {"interval below 1 ms", true, true, true, &belowOneMs, 88, FormatAnswer::kInvalid},
        {"interval of 1 ms", true, true, true, &oneMs, 88, FormatAnswer::kAccepted},
        {"interval 0: the current one", true, true, true, &unspecified, 88,
         FormatAnswer::kAccepted},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // -7 is a value no accepted format yields, so finding it afterwards shows that a refusal
        // did not write the width.
        OutputFormat out{-7, -7, -7};
        // The row without a block still claims 88 bytes, so the null pointer itself has to be
        // noticed.
        const ProposedFormat p{r.videoInfo, r.video, r.rgb24, r.block ? r.block->data() : nullptr,
                               r.bytes};
        EXPECT_EQ(AcceptFormat(p, 333333, &out), r.answer);
        if (r.answer == FormatAnswer::kAccepted) {
            // An interval of 0 takes the current interval, the 333333 passed as second argument.
            // Of the accepted rows only the 1 ms one brings a different value.
            EXPECT_EQ(out.avgTimePerFrame, r.block == &oneMs ? 10000 : 333333);
            EXPECT_EQ(out.width, 320);
            EXPECT_EQ(out.height, 240);
        } else {
            EXPECT_EQ(out.width, -7);  // untouched
        }
    }
}

TEST(ConnectionFits, NeedsAHeaderAndAnImageBelow2To32) {
    const auto fits = Block(666666, 1980, 1080);
    const auto huge = Block(666666, 65536, 21846);
    EXPECT_TRUE(ConnectionFits(fits.data(), fits.size()));
    EXPECT_FALSE(ConnectionFits(huge.data(), huge.size()));
    // The block is 88 bytes long but is announced as 87: the announced size decides, not what lies
    // behind the pointer.
    EXPECT_FALSE(ConnectionFits(fits.data(), 87));
    EXPECT_FALSE(ConnectionFits(nullptr, 88));
    for (const auto& size : {Block(666666, 640, -480), Block(666666, 0, 480), Block(666666, 640, 0),
                             Block(666666, -640, 480)}) {
        EXPECT_FALSE(ConnectionFits(size.data(), size.size())) << "a size the pin cannot produce";
    }
}

TEST(DecideBuffers, AtLeastThreeBuffersOfTheImageSize) {
    struct Row {
        const char* what;
        uint32_t image;
        BufferProperties request;
        bool ok;
        int32_t buffers, bytes;
    };
    // Count and size are each raised to a minimum and never lowered, while alignment and prefix
    // pass through. A buffer size is a signed 32-bit number, so an image of 2^31 bytes is refused,
    // and the request then stays as it was: still 1 buffer of 0 bytes.
    const Row rows[] = {
        {"request of nothing", 6415200, {0, 0, 1, 0}, true, 3, 6415200},
        {"more buffers kept", 6415200, {8, 0, 16, 8}, true, 8, 6415200},
        {"larger request kept", 6415200, {1, 8000000, 1, 0}, true, 3, 8000000},
        {"negative request replaced", 6415200, {-1, -5, 1, 0}, true, 3, 6415200},
        {"image of INT32_MAX bytes", 0x7FFFFFFFu, {1, 0, 1, 0}, true, 3, INT32_MAX},
        {"image beyond a signed size", 0x80000000u, {1, 0, 1, 0}, false, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        BufferProperties p = r.request;
        EXPECT_EQ(DecideBuffers(r.image, &p), r.ok);
        EXPECT_EQ(p.buffers, r.buffers);
        EXPECT_EQ(p.bytes, r.bytes);
        EXPECT_EQ(p.align, r.request.align);
        EXPECT_EQ(p.prefix, r.request.prefix);
    }
    // Only a smaller buffer size fails the grant. One buffer instead of the three asked for is
    // still enough.
    EXPECT_FALSE(BuffersGranted({3, 6415200, 1, 0}, {3, 6000000, 1, 0}));
    EXPECT_TRUE(BuffersGranted({3, 6415200, 1, 0}, {1, 6415200, 1, 0}));
}

TEST(OutputLayout, StrideOrRefusal) {
    struct Row {
        const char* what;
        int32_t width, height;
        uint16_t bits;
        uint32_t image;
        int32_t buffer;
        bool ok;
        uint32_t stride;
    };
    // The width is not passed to OutputLayout, so the stride can come only from the image size and
    // the height: 6415200 / 1080 = 5940. In the padded row the buffer is larger than the image,
    // and the stride still follows the image, 923520 / 480 = 1924. A negative height is accepted
    // with stride 0.
    const Row rows[] = {
        {"default", 1980, 1080, 24, 6415200, 6415200, true, 5940},
        {"padded rows", 641, 480, 24, 923520, 1000000, true, 1924},
        {"buffer one byte short", 1980, 1080, 24, 6415200, 6415199, false, 0},
        {"negative buffer size", 1980, 1080, 24, 6415200, -1, false, 0},
        {"32 bits a pixel", 1980, 1080, 32, 6415200, 6415200, false, 0},
        {"zero buffer, zero image", 0, 1080, 24, 0, 0, true, 0},
        {"top-down height", 640, -480, 24, 921600, 921600, true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const OutputLayoutResult l = OutputLayout(r.height, r.bits, r.image, r.buffer);
        EXPECT_EQ(l.ok, r.ok);
        // A refused layout promises nothing about its stride, so the stride is compared only for
        // accepted rows.
        if (r.ok) {
            EXPECT_EQ(l.stride, r.stride);
        }
    }
}

}  // namespace
}  // namespace qz_test
