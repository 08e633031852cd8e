#include "picture/yuv_picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qz_test {
namespace {

using namespace qz;

struct Rgb {
    uint8_t r, g, b;
};

// BT.601 limited range of the pure colours, from any published table: red is Y 82, U 90,
// V 240; green 144, 54, 34; blue 41, 240, 110; white 235, 128, 128; black 16, 128, 128.
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kWhite{255, 255, 255};

std::vector<uint8_t> Pack(const std::vector<Rgb>& pixels) {
    std::vector<uint8_t> bytes;
    for (const Rgb& p : pixels) {
        bytes.insert(bytes.end(), {p.r, p.g, p.b});
    }
    return bytes;
}

// Distinct values everywhere, so a swapped, shifted or mirrored pixel shows.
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

Letterbox Box(int32_t outW, int32_t outH, int32_t w, int32_t h) {
    Letterbox b{};
    EXPECT_EQ(ComputeLetterbox(outW, outH, w, h, &b.scale, &b.xOffset, &b.yOffset), Status::kOk);
    return b;
}

int32_t Even(int32_t v) {
    return (v + 1) & ~1;
}

// Planes with padded rows, pre-filled with garbage: every byte a production leaves unwritten
// shows.
struct Nv12 {
    std::vector<uint8_t> y, uv;
    Nv12Picture picture;
    Nv12(int32_t w, int32_t h, uint32_t yPad = 3, uint32_t uvPad = 2)
        : y(size_t(w + yPad) * h, 0xA5), uv(size_t(Even(w) + uvPad) * ((h + 1) / 2), 0x5A) {
        picture = {y.data(), uint32_t(w + yPad), uv.data(), uint32_t(Even(w) + uvPad), w, h};
    }
};

struct Yuy2 {
    std::vector<uint8_t> bytes;
    Yuy2Picture picture;
    Yuy2(int32_t w, int32_t h, uint32_t pad = 3) : bytes(size_t(2 * Even(w) + pad) * h, 0xA5) {
        picture = {bytes.data(), uint32_t(2 * Even(w) + pad), w, h};
    }
};

// What each production is: the reference and the mapper with and without vector code.
struct Producers {
    std::string name;
    std::function<Status(const Letterbox&, const SourcePicture&, const Nv12Picture&)> nv12;
    std::function<Status(const Letterbox&, const SourcePicture&, const Yuy2Picture&)> yuy2;
};

std::vector<Producers> AllProducers() {
    std::vector<Producers> all;
    all.push_back({"literal", MapNv12Literal, MapYuy2Literal});
    for (bool simd : {true, false}) {
        auto mapper = std::make_shared<YuvMapper>(simd);
        all.push_back({simd ? "mapper" : "portable mapper",
                       [mapper](const Letterbox& b, const SourcePicture& s, const Nv12Picture& o) {
                           return mapper->RenderNv12(b, s, o);
                       },
                       [mapper](const Letterbox& b, const SourcePicture& s, const Yuy2Picture& o) {
                           return mapper->RenderYuy2(b, s, o);
                       }});
    }
    return all;
}

// Rows of the visible bytes (padding excluded), top row first.
std::vector<std::vector<int>> Rows(const uint8_t* bytes, uint32_t stride, int32_t rows,
                                   int32_t visible) {
    std::vector<std::vector<int>> out;
    for (int32_t y = 0; y < rows; ++y) {
        out.emplace_back(bytes + size_t(y) * stride, bytes + size_t(y) * stride + visible);
    }
    return out;
}

// Each padding byte: the even and odd byte values that black takes in its layout.
void ExpectBlackPadding(const uint8_t* bytes, uint32_t stride, int32_t rows, int32_t visible,
                        uint8_t even, uint8_t odd, const char* plane) {
    for (int32_t y = 0; y < rows; ++y) {
        for (uint32_t i = uint32_t(visible); i < stride; ++i) {
            EXPECT_EQ(bytes[size_t(y) * stride + i], (i & 1) == 0 ? even : odd)
                << plane << " padding byte " << i << " of row " << y;
        }
    }
}

// The frame's stored rows, row 0 first (the bottom of the picture), and the expected bytes,
// top row first, worked out by hand from the colour table above and the block means.
struct HandCase {
    const char* what;
    int32_t w, h;
    std::vector<Rgb> stored;
    int32_t outW, outH;
    std::vector<std::vector<int>> y, uv, yuy2;
};

TEST(YuvMapping, MatchesHandComputedValues) {
    const HandCase cases[] = {
        // Stored row 1 is the top. Block chroma: the four pure colours sum to grey; the YUY2
        // pairs are blue + white (U (240 + 128) / 2 = 184, V 119.04 -> 119) and red + green
        // (U 72.22 -> 72, V 136.96 -> 137), means of the unrounded chroma.
        {"orientation and block means",
         2,
         2,
         {kRed, kGreen, kBlue, kWhite},
         2,
         2,
         {{41, 235}, {82, 144}},
         {{128, 128}},
         {{41, 184, 235, 119}, {82, 72, 144, 137}}},
        // Scale 1, centred: black, white, black; the odd width's last block is one black pixel
        // and its YUY2 pair repeats that pixel.
        {"borders and an odd width",
         1,
         1,
         {kWhite},
         3,
         1,
         {{16, 235, 16}},
         {{128, 128, 128, 128}},
         {{16, 128, 235, 128, 16, 128, 16, 128}}},
        // Black, red, black from the top: the first block is black + red (U 109.07 -> 109,
        // V 183.78 -> 184), the odd height's last block the one black row.
        {"an odd height",
         1,
         1,
         {kRed},
         1,
         3,
         {{16}, {82}, {16}},
         {{109, 184}, {128, 128}},
         {{16, 128, 16, 128}, {82, 90, 82, 240}, {16, 128, 16, 128}}},
        {"one pixel shown in four",
         1,
         1,
         {kRed},
         2,
         2,
         {{82, 82}, {82, 82}},
         {{90, 240}},
         {{82, 90, 82, 240}, {82, 90, 82, 240}}},
        // A wide frame in a taller picture: rows 0 and 2 are border. The first block is two
        // black pixels, green and blue (U 137.46 -> 137, V 100.11 -> 100); the YUY2 pair green
        // and blue (U 146.93 -> 147, V 72.22 -> 72).
        {"horizontal borders",
         2,
         1,
         {kGreen, kBlue},
         2,
         3,
         {{16, 16}, {144, 41}, {16, 16}},
         {{137, 100}, {128, 128}},
         {{16, 128, 16, 128}, {144, 147, 41, 72}, {16, 128, 16, 128}}},
    };
    for (const Producers& p : AllProducers()) {
        for (const HandCase& c : cases) {
            SCOPED_TRACE(p.name + ": " + c.what);
            const std::vector<uint8_t> frame = Pack(c.stored);
            const Letterbox box = Box(c.outW, c.outH, c.w, c.h);
            Nv12 nv12(c.outW, c.outH);
            ASSERT_EQ(p.nv12(box, Source(frame, c.w, c.h), nv12.picture), Status::kOk);
            const int32_t uvRows = (c.outH + 1) / 2;
            EXPECT_EQ(Rows(nv12.y.data(), nv12.picture.yStride, c.outH, c.outW), c.y);
            EXPECT_EQ(Rows(nv12.uv.data(), nv12.picture.uvStride, uvRows, Even(c.outW)), c.uv);
            ExpectBlackPadding(nv12.y.data(), nv12.picture.yStride, c.outH, c.outW, 16, 16, "Y");
            ExpectBlackPadding(nv12.uv.data(), nv12.picture.uvStride, uvRows, Even(c.outW), 128,
                               128, "UV");
            Yuy2 yuy2(c.outW, c.outH);
            ASSERT_EQ(p.yuy2(box, Source(frame, c.w, c.h), yuy2.picture), Status::kOk);
            EXPECT_EQ(Rows(yuy2.bytes.data(), yuy2.picture.stride, c.outH, 2 * Even(c.outW)),
                      c.yuy2);
            ExpectBlackPadding(yuy2.bytes.data(), yuy2.picture.stride, c.outH, 2 * Even(c.outW), 16,
                               128, "YUY2");
        }
    }
}

// A frame the camera cannot show (pixels missing behind its pointer, no pixels, no extent)
// gives a black picture, every byte written.
TEST(YuvMapping, FramesThatCannotBeShownGiveBlack) {
    std::vector<uint8_t> view(48, 0x77);
    struct Row {
        const char* what;
        SourcePicture src;
    };
    const Row rows[] = {
        {"pixels missing", {view.data(), 47, 4, 4}},
        {"null pixels", {nullptr, 48, 4, 4}},
        {"zero width", {view.data(), 48, 0, 4}},
        {"zero size", {view.data(), 48, 0, 0}},
    };
    for (const Producers& p : AllProducers()) {
        for (const Row& r : rows) {
            SCOPED_TRACE(p.name + ": " + r.what);
            const Letterbox box = Box(5, 3, r.src.width, r.src.height);
            Nv12 nv12(5, 3);
            ASSERT_EQ(p.nv12(box, r.src, nv12.picture), Status::kOk);
            EXPECT_EQ(nv12.y, std::vector<uint8_t>(nv12.y.size(), 16));
            EXPECT_EQ(nv12.uv, std::vector<uint8_t>(nv12.uv.size(), 128));
            Yuy2 yuy2(5, 3);
            ASSERT_EQ(p.yuy2(box, r.src, yuy2.picture), Status::kOk);
            ExpectBlackPadding(yuy2.bytes.data(), yuy2.picture.stride, 3, 0, 16, 128, "YUY2");
        }
    }
}

// An output whose rows cannot hold the picture is refused before any write.
TEST(YuvMapping, RefusesUnwritableOutputs) {
    std::vector<uint8_t> y(64, 0xEE), uv(64, 0xEE);
    const std::vector<uint8_t> frame = MakeFrame(3, 2);
    const Letterbox box = Box(3, 2, 3, 2);
    const struct {
        const char* what;
        Nv12Picture out;
    } nv12Rows[] = {
        {"null Y plane", {nullptr, 3, uv.data(), 4, 3, 2}},
        {"null UV plane", {y.data(), 3, nullptr, 4, 3, 2}},
        {"Y stride below the width", {y.data(), 2, uv.data(), 4, 3, 2}},
        {"UV stride below the even width", {y.data(), 3, uv.data(), 3, 3, 2}},
        {"zero width", {y.data(), 3, uv.data(), 4, 0, 2}},
        {"negative height", {y.data(), 3, uv.data(), 4, 3, -2}},
    };
    const struct {
        const char* what;
        Yuy2Picture out;
    } yuy2Rows[] = {
        {"null bytes", {nullptr, 8, 3, 2}},
        {"stride below two bytes a pixel of the even width", {y.data(), 7, 3, 2}},
        {"zero height", {y.data(), 8, 3, 0}},
    };
    for (const Producers& p : AllProducers()) {
        for (const auto& r : nv12Rows) {
            SCOPED_TRACE(p.name + ": " + r.what);
            EXPECT_FALSE(IsWritable(r.out));
            EXPECT_EQ(p.nv12(box, Source(frame, 3, 2), r.out), Status::kUnexpected);
            FillBlack(r.out);
        }
        for (const auto& r : yuy2Rows) {
            SCOPED_TRACE(p.name + ": " + r.what);
            EXPECT_FALSE(IsWritable(r.out));
            EXPECT_EQ(p.yuy2(box, Source(frame, 3, 2), r.out), Status::kUnexpected);
            FillBlack(r.out);
        }
        EXPECT_EQ(y, std::vector<uint8_t>(64, 0xEE));
        EXPECT_EQ(uv, std::vector<uint8_t>(64, 0xEE));
    }
    EXPECT_TRUE(IsWritable(Nv12Picture{y.data(), 3, uv.data(), 4, 3, 2}));
    EXPECT_TRUE(IsWritable(Yuy2Picture{y.data(), 8, 3, 2}));
}

// The mapper must give the reference's bytes for every geometry: scale 1, exact halving, the
// 1280 x 720 frame in 1920 x 1080, non-integer scales with fractional offsets, odd sizes on
// either side, degenerate frames; one mapper for all, so its tables change size between rows.
TEST(YuvMapper, BitIdenticalToTheLiteralMapping) {
    struct Row {
        int32_t w, h, outW, outH;
    };
    const Row rows[] = {
        {1920, 1080, 1920, 1080},
        {1280, 720, 1920, 1080},
        {3840, 2160, 1920, 1080},
        {640, 480, 1920, 1080},
        {1920, 1080, 640, 480},
        {1980, 1080, 641, 481},
        {641, 480, 641, 480},
        {641, 481, 1280, 720},
        {333, 250, 1281, 721},
        {700, 300, 1920, 1080},
        {1, 1, 1, 1},
        {1, 1, 1920, 1080},
        {10000, 1, 1, 1},
        {7, 3, 5, 9},
        {3, 7, 9, 5},
        {2, 1, 3, 1},
        {34, 2, 17, 1},
        {66, 4, 33, 2},
        // In place at scale 1, around the 16- and 32-pixel vector steps.
        {15, 3, 15, 3},
        {16, 2, 16, 2},
        {17, 1, 17, 1},
        {31, 2, 31, 2},
        {32, 5, 32, 5},
        {33, 3, 33, 3},
        {65, 2, 65, 2},
        {1920, 1, 1920, 1080},
        {0, 0, 640, 480},
        {640, 0, 640, 480},
    };
    std::vector<Producers> producers = AllProducers();
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.w << " x " << r.h << " into " << r.outW << " x " << r.outH);
        const std::vector<uint8_t> frame = MakeFrame(r.w, r.h);
        const Letterbox box = Box(r.outW, r.outH, r.w, r.h);
        Nv12 nv12Literal(r.outW, r.outH);
        ASSERT_EQ(MapNv12Literal(box, Source(frame, r.w, r.h), nv12Literal.picture), Status::kOk);
        Yuy2 yuy2Literal(r.outW, r.outH);
        ASSERT_EQ(MapYuy2Literal(box, Source(frame, r.w, r.h), yuy2Literal.picture), Status::kOk);
        for (size_t i = 1; i < producers.size(); ++i) {
            SCOPED_TRACE(producers[i].name);
            Nv12 nv12(r.outW, r.outH);
            ASSERT_EQ(producers[i].nv12(box, Source(frame, r.w, r.h), nv12.picture), Status::kOk);
            EXPECT_TRUE(nv12.y == nv12Literal.y);
            EXPECT_TRUE(nv12.uv == nv12Literal.uv);
            Yuy2 yuy2(r.outW, r.outH);
            ASSERT_EQ(producers[i].yuy2(box, Source(frame, r.w, r.h), yuy2.picture), Status::kOk);
            EXPECT_TRUE(yuy2.bytes == yuy2Literal.bytes);
        }
    }
}

}  // namespace
}  // namespace qz_test
