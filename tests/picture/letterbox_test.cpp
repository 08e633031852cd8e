#include "picture/letterbox.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "filter/video_format.h"
#include "tests/filter/cross_build.h"
#include "tools/test_writer/pattern.h"

namespace qz_test {
namespace {

using namespace qz;

// Distinct red, green and blue values everywhere, so a swapped or shifted pixel shows.
std::vector<uint8_t> MakeFrame(int32_t w, int32_t h) {
    std::vector<uint8_t> px(size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0) * 3);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x * 7 + y * 13 + 1);
            p[1] = uint8_t(x * 3 + y * 5 + 101);
            p[2] = uint8_t((x ^ (y * 11)) + 201);
        }
    }
    return px;
}

SourcePicture Source(const std::vector<uint8_t>& px, int32_t w, int32_t h) {
    return {px.empty() ? nullptr : px.data(), uint32_t(px.size()), w, h};
}

struct Output {
    std::vector<uint8_t> bytes;
    OutputPicture picture;
};

// Pre-filled with garbage: every byte that a production leaves unwritten shows.
Output MakeOutput(int32_t w, int32_t h, uint8_t fill = 0xA5) {
    Output o;
    o.bytes.assign(ImageSize(w, h), fill);
    o.picture = {o.bytes.empty() ? nullptr : o.bytes.data(), o.bytes.size(), w, h, ImageStride(w)};
    return o;
}

Letterbox Box(int32_t outW, int32_t outH, int32_t w, int32_t h) {
    Letterbox b{};
    EXPECT_EQ(ComputeLetterbox(outW, outH, w, h, &b.scale, &b.xOffset, &b.yOffset), Status::kOk);
    return b;
}

TEST(TruncToInt32, TruncatesTowardZeroAndMapsTheRestToInt32Min) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double value;
        int32_t expected;
    };
    const Row rows[] = {
        {1.9, 1},
        {-0.9, 0},  // not floor: positions just before the picture map to column 0
        {-1.5, -1},
        {0.0, 0},
        {-0.0, 0},
        {2147483647.9, INT32_MAX},
        {2147483648.0, INT32_MIN},
        {-2147483648.9, INT32_MIN + 0},
        {-2147483649.0, INT32_MIN},
        {1e300, INT32_MIN},
        {inf, INT32_MIN},
        {-inf, INT32_MIN},
        {nan, INT32_MIN},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(TruncToInt32(r.value), r.expected);
    }
}

TEST(ComputeLetterbox, ScaleAndOffsets) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        int32_t outW, outH, w, h;
        Status status;
        double scale, xOffset, yOffset;  // NaN: not a number expected
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {1980, 1080, 1, 1, Status::kOk, 1080, 450, 0},
        {1980, 1080, 640, 480, Status::kOk, 2.25, 270, 0},
        {1980, 1080, 1920, 1080, Status::kOk, 1, 30, 0},
        {1980, 1080, 1980, 1080, Status::kOk, 1, 0, 0},
        {1980, 1080, 3960, 2160, Status::kOk, 0.5, 0, 0},
        {640, 480, 1980, 1080, Status::kOk, 640.0 / 1980, 0, (480 - 640.0 / 1980 * 1080) * 0.5},
        {1, 1, 10000, 1, Status::kOk, 0.0001, 0, 0.49995},  // exactly the smallest scale
        {1, 1, 10001, 1, Status::kUnexpected, 0, 0, 0},
        {1980, 1080, 0, 480, Status::kOk, 2.25, 990, 0},  // zero width: the height decides
        {1980, 1080, 0, 0, Status::kOk, inf, nan, nan},   // all black later
        {1980, 1080, -640, 480, Status::kUnexpected, 0, 0, 0},
        {1980, 1080, 640, -480, Status::kUnexpected, 0, 0, 0},
        {0, 1080, 640, 480, Status::kUnexpected, 0, 0, 0},
        {1980, -1080, 640, 480, Status::kUnexpected, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.w << " x " << r.h << " into " << r.outW << " x " << r.outH);
        double s = -7, x = -7, y = -7;
        ASSERT_EQ(ComputeLetterbox(r.outW, r.outH, r.w, r.h, &s, &x, &y), r.status);
        if (r.status != Status::kOk) {
            EXPECT_EQ(s, -7);  // nothing written on failure
            continue;
        }
        const auto same = [](double a, double b) { return std::isnan(b) ? std::isnan(a) : a == b; };
        EXPECT_PRED2(same, s, r.scale);
        EXPECT_PRED2(same, x, r.xOffset);
        EXPECT_PRED2(same, y, r.yOffset);
    }
    double v;
    EXPECT_EQ(ComputeLetterbox(1980, 1080, 1, 1, nullptr, &v, &v), Status::kPointer);
    EXPECT_EQ(ComputeLetterbox(1980, 1080, 1, 1, &v, nullptr, &v), Status::kPointer);
    EXPECT_EQ(ComputeLetterbox(1980, 1080, 1, 1, &v, &v, nullptr), Status::kPointer);
}

using Producer =
    std::function<Status(const Letterbox&, const SourcePicture&, const OutputPicture&)>;

struct NamedProducer {
    const char* name;
    Producer run;
};

std::vector<NamedProducer> Producers() {
    auto mapper = std::make_shared<PictureMapper>();
    auto portable = std::make_shared<PictureMapper>(false);
    return {
        {"literal", MapPictureLiteral},
        {"mapper", [mapper](const Letterbox& b, const SourcePicture& s,
                            const OutputPicture& o) { return mapper->Render(b, s, o); }},
        {"portable mapper",
         [portable](const Letterbox& b, const SourcePicture& s, const OutputPicture& o) {
             return portable->Render(b, s, o);
         }},
    };
}

// Source pixel expected at output (x, y), worked out by hand with integer arithmetic for
// each case; {-1, -1} is black. Checks both productions against the mapping's definition, so
// the mapping that the Windows build compiles can then be compared to this one.
struct HandCase {
    int32_t w, h, outW, outH;
    std::function<std::pair<int32_t, int32_t>(int32_t x, int32_t y)> source;
};

TEST(PictureMapping, MatchesHandComputedSourcePixels) {
    const HandCase cases[] = {
        // Scale 2.25, offsets 270 and 0: columns 268..272 still show column 0 (truncation).
        {640, 480, 1980, 1080,
         [](int32_t x, int32_t y) -> std::pair<int32_t, int32_t> {
             if (x < 268 || x >= 1710) return {-1, -1};
             return {x < 270 ? 0 : (x - 270) * 4 / 9, y * 4 / 9};
         }},
        // Scale 1080, offset 450: the whole left border is covered by the one pixel.
        {1, 1, 1980, 1080,
         [](int32_t x, int32_t) -> std::pair<int32_t, int32_t> {
             if (x >= 1530) return {-1, -1};
             return {0, 0};
         }},
        {3960, 2160, 1980, 1080,
         [](int32_t x, int32_t y) -> std::pair<int32_t, int32_t> {
             return {2 * x, 2 * y};
         }},
        {1920, 1080, 1980, 1080,
         [](int32_t x, int32_t y) -> std::pair<int32_t, int32_t> {
             if (x < 30 || x >= 1950) return {-1, -1};
             return {x - 30, y};
         }},
        {1980, 1080, 1980, 1080,
         [](int32_t x, int32_t y) -> std::pair<int32_t, int32_t> {
             return {x, y};
         }},
        // Odd width: one padding byte per row, left zero.
        {641, 480, 641, 480,
         [](int32_t x, int32_t y) -> std::pair<int32_t, int32_t> {
             return {x, y};
         }},
        // Scale 0.0001, vertical offset 0.49995: row 0 maps to source row -4999, black.
        {10000, 1, 1, 1,
         [](int32_t, int32_t) -> std::pair<int32_t, int32_t> {
             return {-1, -1};
         }},
    };
    for (const NamedProducer& p : Producers()) {
        for (const HandCase& c : cases) {
            SCOPED_TRACE(testing::Message() << p.name << ": " << c.w << " x " << c.h << " into "
                                            << c.outW << " x " << c.outH);
            const std::vector<uint8_t> frame = MakeFrame(c.w, c.h);
            Output out = MakeOutput(c.outW, c.outH);
            ASSERT_EQ(p.run(Box(c.outW, c.outH, c.w, c.h), Source(frame, c.w, c.h), out.picture),
                      Status::kOk);
            const uint32_t stride = out.picture.stride;
            int bad = 0;
            for (int32_t y = 0; y < c.outH && bad < 5; ++y) {
                const uint8_t* row = &out.bytes[size_t(y) * stride];
                for (int32_t x = 0; x < c.outW && bad < 5; ++x) {
                    const auto [sx, sy] = c.source(x, y);
                    uint8_t expected[3] = {0, 0, 0};
                    if (sx >= 0) {
                        const uint8_t* s = &frame[(size_t(sy) * c.w + sx) * 3];
                        expected[0] = s[2];
                        expected[1] = s[1];
                        expected[2] = s[0];
                    }
                    if (std::memcmp(row + 3 * x, expected, 3) != 0) {
                        ADD_FAILURE() << "pixel " << x << ", " << y;
                        ++bad;
                    }
                }
                for (uint32_t i = 3 * uint32_t(c.outW); i < stride; ++i) {
                    if (row[i] != 0) {
                        ADD_FAILURE() << "padding byte " << i << " of row " << y;
                        ++bad;
                    }
                }
            }
        }
    }
}

// The production must give the literal mapping's bytes for every geometry, including those
// where offsets have fractions, widths are odd and the column table changes size between calls.
TEST(PictureMapper, BitIdenticalToTheLiteralMapping) {
    struct Row {
        int32_t w, h, outW, outH;
    };
    const Row rows[] = {
        {1980, 1080, 1980, 1080},
        {1920, 1080, 1980, 1080},
        {640, 480, 1980, 1080},
        {3960, 2160, 1980, 1080},
        {1, 1, 1980, 1080},
        {1980, 1080, 640, 480},
        {641, 480, 1980, 1080},
        {641, 480, 641, 480},
        {1980, 1080, 641, 481},
        {333, 250, 1280, 720},
        {700, 300, 1980, 1080},
        {1, 1, 1, 1},
        {10000, 1, 1, 1},
        {7, 3, 5, 9},
        {3, 7, 9, 5},
        {2, 1, 3, 1},
        {1279, 719, 1280, 720},
        {1281, 721, 1280, 720},
        {0, 0, 640, 480},
        {0, 480, 640, 480},
        {640, 0, 640, 480},
        {5, 1, 641, 2},
        {1, 5, 2, 641},
        {1980, 1, 1980, 1080},
        // Exact halvings: offsets, and runs around the 16-pixel step of the vector code.
        {3840, 2160, 1980, 1080},
        {34, 2, 17, 1},
        {32, 2, 16, 1},
        {66, 4, 33, 2},
        {36, 2, 18, 1},
    };
    // One mapper of each kind for all rows: their tables are resized between them.
    PictureMapper simd;
    PictureMapper portable(false);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.w << " x " << r.h << " into " << r.outW << " x " << r.outH);
        const std::vector<uint8_t> frame = MakeFrame(r.w, r.h);
        const Letterbox box = Box(r.outW, r.outH, r.w, r.h);
        Output literal = MakeOutput(r.outW, r.outH, 0x5A);
        ASSERT_EQ(MapPictureLiteral(box, Source(frame, r.w, r.h), literal.picture), Status::kOk);
        for (PictureMapper* mapper : {&simd, &portable}) {
            Output ours = MakeOutput(r.outW, r.outH, 0xA5);
            ASSERT_EQ(mapper->Render(box, Source(frame, r.w, r.h), ours.picture), Status::kOk);
            EXPECT_TRUE(ours.bytes == literal.bytes) << (mapper == &simd ? "simd" : "portable");
        }
    }
}

// A writer's header that announces more pixels than its view holds must not make the pin read
// past the view: the sample is black instead.
TEST(PictureMapping, FrameWithMissingPixelsGivesBlack) {
    struct Row {
        int32_t w, h;
        uint32_t bytes;
        bool nullPixels;
    };
    const Row rows[] = {
        {4, 4, 47, false},
        {4, 4, 48, true},
        {10000, 10000, 131072, false},
        {65536, 21846, 131072, false},  // 3 w h is 131072 modulo 2^32
    };
    std::vector<uint8_t> view(131072, 0x77);
    for (const NamedProducer& p : Producers()) {
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << p.name << ": " << r.w << " x " << r.h);
            const SourcePicture src{r.nullPixels ? nullptr : view.data(), r.bytes, r.w, r.h};
            Letterbox box{};
            ASSERT_EQ(
                ComputeLetterbox(1980, 1080, r.w, r.h, &box.scale, &box.xOffset, &box.yOffset),
                Status::kOk);
            Output out = MakeOutput(1980, 1080);
            ASSERT_EQ(p.run(box, src, out.picture), Status::kOk);
            EXPECT_EQ(std::vector<uint8_t>(out.bytes.size(), 0), out.bytes);
        }
    }
}

// A connection geometry that would put pixels outside the buffer is refused before any write.
TEST(PictureMapping, RefusesOutputsThatDoNotFitTheBuffer) {
    std::vector<uint8_t> buffer(1924 * 480 + 16, 0xEE);
    const std::vector<uint8_t> frame = MakeFrame(641, 480);
    const Letterbox box = Box(641, 480, 641, 480);
    struct Row {
        const char* what;
        OutputPicture out;
    };
    const Row rows[] = {
        {"stride below 3 x width", {buffer.data(), 1920 * 480, 641, 480, 1920}},
        {"rows beyond the size", {buffer.data(), 1924 * 479, 641, 480, 1924}},
        {"null buffer", {nullptr, 1924 * 480, 641, 480, 1924}},
    };
    for (const NamedProducer& p : Producers()) {
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << p.name << ": " << r.what);
            EXPECT_EQ(p.run(box, Source(frame, 641, 480), r.out), Status::kUnexpected);
            EXPECT_EQ(std::vector<uint8_t>(buffer.size(), 0xEE), buffer);
        }
        // Bytes after the last row (an image size that is not a multiple of the height) are
        // zeroed, nothing beyond them is touched.
        const OutputPicture tail{buffer.data(), 1924 * 480 + 5, 641, 480, 1924};
        ASSERT_EQ(p.run(box, Source(frame, 641, 480), tail), Status::kOk);
        for (size_t i = 1924 * 480; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], i < 1924 * 480 + 5 ? 0 : 0xEE) << i;
        }
        std::fill(buffer.begin(), buffer.end(), 0xEE);
    }
}

// The digests that the Windows build's pin must reproduce (tests/filter/pin_test.cpp).
TEST(PictureMapping, CrossBuildDigests) {
    for (const NamedProducer& p : Producers()) {
        for (const CrossBuildCase& c : kCrossBuildCases) {
            SCOPED_TRACE(testing::Message() << p.name << ": " << c.w << " x " << c.h);
            std::vector<uint8_t> frame(size_t(c.w) * c.h * 3);
            FillPattern(frame.data(), uint32_t(c.w), uint32_t(c.h), c.seed);
            Output out = MakeOutput(c.outW, c.outH);
            ASSERT_EQ(p.run(Box(c.outW, c.outH, c.w, c.h), Source(frame, c.w, c.h), out.picture),
                      Status::kOk);
            EXPECT_EQ(Fnv1a64(out.bytes.data(), out.bytes.size()), c.digest);
        }
    }
}

}  // namespace
}  // namespace qz_test
