// The YUV mapper against an independent converter: libyuv's conversion of the same letterboxed
// picture (the RGB24 mapping, whose rows are blue, green, red bottom-up: libyuv's "RGB24" with a
// negative height). The two agree within one code value; how many values differ is counted and
// printed for each case, with libyuv's vector code and with its portable C code.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "picture/yuv_picture.h"

namespace qz_test {
namespace {

using namespace qz;

// Varied values, so that every rounding case of the formulas occurs.
std::vector<uint8_t> NoiseFrame(int32_t w, int32_t h, uint32_t seed) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
    uint32_t state = seed;
    for (uint8_t& b : px) {
        state = state * 1664525u + 1013904223u;
        b = uint8_t(state >> 24);
    }
    return px;
}

struct Differences {
    size_t values = 0;
    size_t byOne = 0;
    size_t byMore = 0;

    void Compare(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs) {
        ASSERT_EQ(ours.size(), theirs.size());
        values += ours.size();
        for (size_t i = 0; i < ours.size(); ++i) {
            const int d = std::abs(int(ours[i]) - int(theirs[i]));
            byOne += d == 1;
            byMore += d > 1;
        }
    }
};

struct Case {
    int32_t w, h, outW, outH;
};

const Case kCases[] = {
    {1280, 720, 1920, 1080},
    {1920, 1080, 1920, 1080},
    {640, 480, 1920, 1080},
    {3840, 2160, 1920, 1080},
    {641, 481, 1281, 721},
    {333, 250, 1281, 721},
    {1, 1, 7, 5},
};

// The letterboxed picture as the DirectShow camera's RGB24 sample holds it.
std::vector<uint8_t> Rgb24Picture(const Letterbox& box, const SourcePicture& src, int32_t w,
                                  int32_t h) {
    std::vector<uint8_t> rgb(size_t(w) * 3 * size_t(h));
    const OutputPicture out{rgb.data(), rgb.size(), w, h, uint32_t(3 * w)};
    EXPECT_EQ(MapPictureLiteral(box, src, out), Status::kOk);
    return rgb;
}

class AgainstLibyuv : public testing::TestWithParam<bool> {
  protected:
    // libyuv picks its code by processor flags: 1 keeps it to C, -1 allows everything.
    void SetUp() override { libyuv::MaskCpuFlags(GetParam() ? -1 : 1); }
    void TearDown() override { libyuv::MaskCpuFlags(-1); }
    const char* Code() const { return GetParam() ? "vector code" : "C code"; }
};

TEST_P(AgainstLibyuv, Nv12WithinOneCodeValue) {
    YuvMapper mapper;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << " x " << c.h << " into " << c.outW << " x " << c.outH);
        const std::vector<uint8_t> frame = NoiseFrame(c.w, c.h, uint32_t(c.w * 7 + c.outH));
        const SourcePicture src{frame.data(), uint32_t(frame.size()), c.w, c.h};
        Letterbox box{};
        ASSERT_EQ(
            ComputeLetterbox(c.outW, c.outH, c.w, c.h, &box.scale, &box.xOffset, &box.yOffset),
            Status::kOk);
        const int32_t cw = (c.outW + 1) / 2;
        const int32_t ch = (c.outH + 1) / 2;
        std::vector<uint8_t> y(size_t(c.outW) * c.outH), uv(size_t(2 * cw) * ch);
        ASSERT_EQ(mapper.RenderNv12(
                      box, src,
                      {y.data(), uint32_t(c.outW), uv.data(), uint32_t(2 * cw), c.outW, c.outH}),
                  Status::kOk);

        const std::vector<uint8_t> rgb = Rgb24Picture(box, src, c.outW, c.outH);
        std::vector<uint8_t> ly(y.size()), lu(size_t(cw) * ch), lv(lu.size());
        ASSERT_EQ(libyuv::RGB24ToI420(rgb.data(), 3 * c.outW, ly.data(), c.outW, lu.data(), cw,
                                      lv.data(), cw, c.outW, -c.outH),
                  0);
        std::vector<uint8_t> luv(uv.size());
        for (size_t i = 0; i < lu.size(); ++i) {
            luv[2 * i] = lu[i];
            luv[2 * i + 1] = lv[i];
        }
        Differences luma, chroma;
        luma.Compare(y, ly);
        chroma.Compare(uv, luv);
        std::printf("NV12 %dx%d->%dx%d, libyuv %s: Y %zu of %zu differ by 1; UV %zu of %zu\n", c.w,
                    c.h, c.outW, c.outH, Code(), luma.byOne, luma.values, chroma.byOne,
                    chroma.values);
        EXPECT_EQ(luma.byMore, 0u);
        EXPECT_EQ(chroma.byMore, 0u);
    }
}

TEST_P(AgainstLibyuv, Yuy2WithinOneCodeValue) {
    YuvMapper mapper;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << " x " << c.h << " into " << c.outW << " x " << c.outH);
        const std::vector<uint8_t> frame = NoiseFrame(c.w, c.h, uint32_t(c.h * 5 + c.outW));
        const SourcePicture src{frame.data(), uint32_t(frame.size()), c.w, c.h};
        Letterbox box{};
        ASSERT_EQ(
            ComputeLetterbox(c.outW, c.outH, c.w, c.h, &box.scale, &box.xOffset, &box.yOffset),
            Status::kOk);
        const uint32_t stride = uint32_t(4 * ((c.outW + 1) / 2));
        std::vector<uint8_t> ours(size_t(stride) * c.outH);
        ASSERT_EQ(mapper.RenderYuy2(box, src, {ours.data(), stride, c.outW, c.outH}), Status::kOk);

        // libyuv has no RGB24 to YUY2: through ARGB, which is exact.
        const std::vector<uint8_t> rgb = Rgb24Picture(box, src, c.outW, c.outH);
        std::vector<uint8_t> argb(size_t(4 * c.outW) * c.outH);
        ASSERT_EQ(
            libyuv::RGB24ToARGB(rgb.data(), 3 * c.outW, argb.data(), 4 * c.outW, c.outW, -c.outH),
            0);
        std::vector<uint8_t> theirs(ours.size());
        ASSERT_EQ(
            libyuv::ARGBToYUY2(argb.data(), 4 * c.outW, theirs.data(), int(stride), c.outW, c.outH),
            0);
        // An odd width's missing second Y: ours repeats the pixel, libyuv writes what its row
        // code leaves; that value is not a pixel of the picture, so it is not compared.
        if (c.outW % 2 != 0) {
            for (int32_t row = 0; row < c.outH; ++row) {
                theirs[size_t(row) * stride + stride - 2] = ours[size_t(row) * stride + stride - 2];
            }
        }
        std::vector<uint8_t> oursY, theirsY, oursUv, theirsUv;
        for (size_t i = 0; i < ours.size(); ++i) {
            ((i & 1) == 0 ? oursY : oursUv).push_back(ours[i]);
            ((i & 1) == 0 ? theirsY : theirsUv).push_back(theirs[i]);
        }
        Differences luma, chroma;
        luma.Compare(oursY, theirsY);
        chroma.Compare(oursUv, theirsUv);
        std::printf("YUY2 %dx%d->%dx%d, libyuv %s: Y %zu of %zu differ by 1; UV %zu of %zu\n", c.w,
                    c.h, c.outW, c.outH, Code(), luma.byOne, luma.values, chroma.byOne,
                    chroma.values);
        EXPECT_EQ(luma.byMore, 0u);
        EXPECT_EQ(chroma.byMore, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Code, AgainstLibyuv, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Vector") : std::string("C");
                         });

}  // namespace
}  // namespace qz_test
