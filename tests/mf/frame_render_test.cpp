// What a sample shows, against the literal mappings: a good frame letterboxed, and black for
// no frame and for every frame the DirectShow pin would show black.
#include "mf/frame_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "picture/sample_sequence.h"

namespace qz_test {
namespace {

using qz::PixelLayout;

// Tightly packed three-byte pixels whose channels differ: the bytes begin 0, 37, 74, 112. Swapped
// channels or a shifted row therefore change the result, which a flat colour would hide.
std::vector<uint8_t> Pattern(int32_t w, int32_t h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37 + i / 3);
    return px;
}

struct Planes {
    std::vector<uint8_t> bytes;
    uint32_t pitch;
    // The returned view points into `bytes`, so it is valid only while this object lives and its
    // vector is not resized.
    qz::LockedPicture Locked() { return {bytes.data(), pitch, uint32_t(bytes.size())}; }
};

// NV12 has half as many chroma rows as luma rows, all at the same pitch, so 48 lines take 72 rows.
// The 0xEE fill is neither the black luma 16 nor the black chroma 128, which makes bytes left
// unwritten visible in a comparison.
Planes MakePlanes(const qz::VideoFormat& f, uint32_t extraPitch) {
    const uint32_t pitch = qz::DefaultStride(f) + extraPitch;
    const uint32_t rows =
        f.layout == PixelLayout::kNv12 ? uint32_t(f.height) * 3 / 2 : uint32_t(f.height);
    return Planes{std::vector<uint8_t>(size_t(pitch) * rows, 0xEE), pitch};
}

// The literal mapping of `frame` (or black) into planes of the same pitch.
Planes Expected(const qz::VideoFormat& f, uint32_t extraPitch, const qz::FeedFrame* frame) {
    Planes p = MakePlanes(f, extraPitch);
    // Both views are built over the same bytes and only the one matching the layout is used. For
    // YUY2 the chroma pointer is merely the end of the buffer.
    const qz::Nv12Picture nv12{p.bytes.data(), p.pitch, p.bytes.data() + size_t(p.pitch) * f.height,
                               p.pitch,        f.width, f.height};
    const qz::Yuy2Picture yuy2{p.bytes.data(), p.pitch, f.width, f.height};
    qz::Letterbox box{};
    // A missing frame or a size the letterbox computation refuses falls through to black. The
    // pixel count is not checked against the header here, so callers pass either a complete frame
    // or null.
    const bool picture =
        frame != nullptr &&
        qz::ComputeLetterbox(f.width, f.height, frame->header.width, frame->header.height,
                             &box.scale, &box.xOffset, &box.yOffset) == qz::Status::kOk;
    if (picture) {
        const qz::SourcePicture src{frame->pixels, frame->pixelBytes, frame->header.width,
                                    frame->header.height};
        if (f.layout == PixelLayout::kNv12) {
            qz::MapNv12Literal(box, src, nv12);
        } else {
            qz::MapYuy2Literal(box, src, yuy2);
        }
    } else if (f.layout == PixelLayout::kNv12) {
        qz::FillBlack(nv12);
    } else {
        qz::FillBlack(yuy2);
    }
    return p;
}

TEST(FrameRender, GoodFramesMatchTheLiteralMappingAtEveryLayoutAndPitch) {
    const std::vector<uint8_t> px = Pattern(160, 90);
    qz::FeedFrame frame;
    frame.header = {160, 90, 7};
    frame.pixels = px.data();
    frame.pixelBytes = uint32_t(px.size());
    // One mapper serves all combinations in turn, so anything it keeps from one format must not
    // show in the next.
    qz::YuvMapper mapper;
    for (PixelLayout layout : {PixelLayout::kNv12, PixelLayout::kYuy2}) {
        // The 16:9 source needs bars above and below at 64 x 48 and 80 x 60, fills 128 x 72
        // exactly, and needs side bars at 198 x 108, where full height gives a width of only 192.
        for (auto size : {std::pair{64, 48}, {80, 60}, {128, 72}, {198, 108}}) {
            for (uint32_t extra : {0u, 32u}) {
                const qz::VideoFormat f{layout, size.first, size.second, 30};
                Planes got = MakePlanes(f, extra);
                EXPECT_EQ(qz::RenderSample(mapper, f, &frame, got.Locked()),
                          qz::RenderOutcome::kPicture);
                // Whole buffers are compared, row padding included, so with 32 extra bytes of
                // pitch the padding must also match what the literal mapping leaves.
                EXPECT_EQ(got.bytes, Expected(f, extra, &frame).bytes)
                    << int(layout) << " " << size.first << "x" << size.second << " +" << extra;
            }
        }
    }
}

TEST(FrameRender, FramesThePinShowsBlackAreBlack) {
    const std::vector<uint8_t> px = Pattern(64, 64);
    struct Case {
        const char* name;
        qz::FrameHeader header;
        uint32_t pixelBytes;
        bool nullPixels;
    };
    // The million-pixel row has all the 3000000 bytes it needs, so only its scale can refuse it.
    // The 64 x 64 row is short by a single byte, 12287 of 12288.
    const Case cases[] = {
        {"negative width", {-4, 4, 1}, 48, false},
        {"negative height", {4, -4, 1}, 48, false},
        {"one pixel byte short", {64, 64, 1}, 64 * 64 * 3 - 1, false},
        {"torn header", {0x7FFFFFFF, 0x7FFFFFFF, 1}, 64 * 64 * 3, false},
        {"more than the capacity", {1, 1, 1}, qz::kCapacity, false},
        {"more than 10000 times the output", {1000000, 1, 1}, 3000000, false},
        {"no pixels behind a size", {4, 4, 1}, 48, true},
    };
    const qz::VideoFormat f{PixelLayout::kNv12, 64, 48, 30};
    const Planes black = Expected(f, 0, nullptr);
    std::vector<uint8_t> big(3000000);
    qz::YuvMapper mapper;
    for (const Case& c : cases) {
        qz::FeedFrame frame;
        frame.header = c.header;
        frame.pixels =
            c.nullPixels ? nullptr : (c.pixelBytes <= px.size() ? px.data() : big.data());
        // The count is held to what `big` really contains, so a case cannot lead the renderer past
        // the end of its pixels. The capacity case gets its full count back on the next line.
        frame.pixelBytes = c.pixelBytes <= big.size() ? c.pixelBytes : uint32_t(big.size());
        if (std::strcmp(c.name, "more than the capacity") == 0) frame.pixelBytes = c.pixelBytes;
        if (frame.pixelBytes > big.size()) frame.pixels = nullptr;  // never read: rule refuses it
        Planes got = MakePlanes(f, 0);
        EXPECT_EQ(qz::RenderSample(mapper, f, &frame, got.Locked()), qz::RenderOutcome::kBlack)
            << c.name;
        EXPECT_EQ(got.bytes, black.bytes) << c.name;
    }
    Planes none = MakePlanes(f, 0);
    EXPECT_EQ(qz::RenderSample(mapper, f, nullptr, none.Locked()), qz::RenderOutcome::kBlack);
    EXPECT_EQ(none.bytes, black.bytes);
}

// Each view lacks one thing: a byte of pitch, a byte of length, or the pointer. All share one
// buffer, so comparing it with its earlier copy shows that the refusal comes before the first
// write, even when only black was to be drawn.
TEST(FrameRender, BuffersThatCannotHoldTheFormatAreNotWritten) {
    const qz::VideoFormat f{PixelLayout::kYuy2, 64, 48, 30};
    Planes p = MakePlanes(f, 0);
    qz::YuvMapper mapper;
    const std::vector<uint8_t> before = p.bytes;
    qz::LockedPicture shortPitch{p.bytes.data(), p.pitch - 1, uint32_t(p.bytes.size())};
    qz::LockedPicture shortBuffer{p.bytes.data(), p.pitch, uint32_t(p.bytes.size() - 1)};
    qz::LockedPicture none{nullptr, p.pitch, uint32_t(p.bytes.size())};
    for (const qz::LockedPicture& out : {shortPitch, shortBuffer, none}) {
        EXPECT_EQ(qz::RenderSample(mapper, f, nullptr, out), qz::RenderOutcome::kFailed);
    }
    EXPECT_EQ(p.bytes, before);
}

}  // namespace
}  // namespace qz_test
