// The age code that qzfeed draws and `qzcam check` reads: read back from the camera's own
// letterbox mapping of the frame, at the sizes an application asks for, and refused when it is
// damaged or absent.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "picture/letterbox.h"
#include "tools/qzfeed/age_code.h"

namespace {

constexpr int64_t kMs = 13412345678901;  // a system time in milliseconds since 1601

// A frame as qzfeed stores it: a grey and white pattern, with the code drawn over its bottom.
std::vector<uint8_t> Frame(int32_t width, int32_t height, bool code) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i / 3 * 7) % 251);
    if (code) {
        EXPECT_TRUE(qzfeed::DrawAgeCode(pixels.data(), width, height, kMs));
    }
    return pixels;
}

// The camera's sample for the frame at an output size: bottom-up RGB24 with padded rows.
struct Sample {
    std::vector<uint8_t> bytes;
    int32_t width, height;
    uint32_t stride;
};

Sample Letterboxed(const std::vector<uint8_t>& frame, int32_t srcWidth, int32_t srcHeight,
                   int32_t width, int32_t height) {
    Sample s{{}, width, height, (uint32_t(width) * 3 + 3) & ~3u};
    s.bytes.assign(size_t(s.stride) * size_t(height), 0xee);
    qz::Letterbox box{};
    EXPECT_EQ(qz::ComputeLetterbox(width, height, srcWidth, srcHeight, &box.scale, &box.xOffset,
                                   &box.yOffset),
              qz::Status::kOk);
    const qz::SourcePicture src{frame.data(), uint32_t(frame.size()), srcWidth, srcHeight};
    const qz::OutputPicture out{s.bytes.data(), s.bytes.size(), width, height, s.stride};
    qz::PictureMapper mapper;
    EXPECT_EQ(mapper.Render(box, src, out), qz::Status::kOk);
    return s;
}

struct SizeCase {
    int32_t srcWidth, srcHeight, width, height;
};

TEST(AgeCode, ReadBackThroughTheLetterboxAtEverySizeAsked) {
    const SizeCase cases[] = {
        {1280, 720, 1980, 1080},  // qzfeed's default at the camera's default
        {1280, 720, 640, 480},    // scaled down by half, bars above and below
        {1280, 720, 1280, 720},   // as it is
        {640, 360, 800, 600},    {720, 1280, 1024, 768},  // upright: bars left and right
        {1980, 1080, 640, 480},                           // down to a third
        {256, 96, 640, 480},                              // the smallest coded picture, scaled up
        {2560, 1440, 640, 480},                           // down to a quarter
    };
    for (const SizeCase& c : cases) {
        const Sample s = Letterboxed(Frame(c.srcWidth, c.srcHeight, true), c.srcWidth, c.srcHeight,
                                     c.width, c.height);
        int64_t ms = 0;
        EXPECT_TRUE(qzfeed::ReadAgeCode(s.bytes.data(), s.width, s.height, s.stride, &ms))
            << c.srcWidth << "x" << c.srcHeight << " in " << c.width << "x" << c.height;
        EXPECT_EQ(ms, kMs) << c.srcWidth << "x" << c.srcHeight << " in " << c.width << "x"
                           << c.height;
    }
}

TEST(AgeCode, NoCodeIsReadFromAPictureWithoutOneOrWithADamagedOne) {
    int64_t ms = -1;
    // A picture without a code (with white in it), and an all-black one.
    Sample s = Letterboxed(Frame(1280, 720, false), 1280, 720, 640, 480);
    EXPECT_FALSE(qzfeed::ReadAgeCode(s.bytes.data(), s.width, s.height, s.stride, &ms));
    std::vector<uint8_t> black(size_t(640) * 480 * 3, 0);
    EXPECT_FALSE(qzfeed::ReadAgeCode(black.data(), 640, 480, 640 * 3, &ms));
    // One time cell turned over, in every band row: the check refuses it.
    std::vector<uint8_t> frame = Frame(1280, 720, true);
    const size_t cell = 1280 / 64;
    for (int32_t y = 0; y < 720 / 12; ++y) {
        uint8_t* at = frame.data() + (size_t(y) * 1280 + 20 * cell) * 3;
        for (size_t x = 0; x < cell * 3; ++x) at[x] = uint8_t(at[x] ^ 0xff);
    }
    s = Letterboxed(frame, 1280, 720, 1280, 720);
    EXPECT_FALSE(qzfeed::ReadAgeCode(s.bytes.data(), s.width, s.height, s.stride, &ms));
    EXPECT_EQ(ms, -1);
}

TEST(AgeCode, PicturesTooSmallToCarryACodeAreLeftAsTheyAre) {
    for (const auto& [w, h] : {std::pair{255, 720}, std::pair{1280, 95}}) {
        std::vector<uint8_t> frame = Frame(w, h, false);
        const std::vector<uint8_t> before = frame;
        EXPECT_FALSE(qzfeed::DrawAgeCode(frame.data(), w, h, kMs)) << w << "x" << h;
        EXPECT_EQ(frame, before);
    }
}

}  // namespace
