// The checker that judges real clients' captures must itself tell a right picture from the
// faults a capture path makes: rows not flipped, red and blue exchanged, a column shifted.
#include "tests/e2e/frame_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "filter/video_format.h"

namespace qz_test {

using namespace qz;
namespace {

// What a correct client hands out for a sample: its rows top-down, padding dropped.
std::vector<uint8_t> AsClientFrame(const std::vector<uint8_t>& sample, Size output) {
    const size_t rowBytes = size_t(output.width) * 3;
    const uint32_t stride = ImageStride(output.width);
    std::vector<uint8_t> frame(rowBytes * size_t(output.height));
    for (int32_t y = 0; y < output.height; ++y) {
        std::copy_n(sample.data() + size_t(output.height - 1 - y) * stride, rowBytes,
                    frame.data() + size_t(y) * rowBytes);
    }
    return frame;
}

struct Geometry {
    Size output;
    Size source;
};

class FrameCheckerTest : public ::testing::TestWithParam<Geometry> {};

TEST_P(FrameCheckerTest, FindsTheSeedOfARightFrame) {
    const Geometry g = GetParam();
    FrameChecker checker(g.output, g.source, 100, 200);
    auto frame = AsClientFrame(ExpectedSample(g.output, g.source, 137), g.output);
    FrameResult result = checker.Check(frame.data());
    EXPECT_EQ(result.verdict, Verdict::kPattern) << Describe(result);
    EXPECT_EQ(result.seed, 137u);

    std::vector<uint8_t> black(frame.size(), 0);
    EXPECT_EQ(checker.Check(black.data()).verdict, Verdict::kBlack);

    // A seed outside the range is not accepted.
    auto other = AsClientFrame(ExpectedSample(g.output, g.source, 99), g.output);
    EXPECT_EQ(checker.Check(other.data()).verdict, Verdict::kWrong);
}

TEST_P(FrameCheckerTest, CatchesTheFaultsOfACapturePath) {
    const Geometry g = GetParam();
    const size_t rowBytes = size_t(g.output.width) * 3;
    const std::vector<uint8_t> right =
        AsClientFrame(ExpectedSample(g.output, g.source, 150), g.output);
    const std::pair<const char*, std::function<void(std::vector<uint8_t>&)>> faults[] = {
        {"rows not flipped",
         [&](std::vector<uint8_t>& f) {
             for (int32_t y = 0; y < g.output.height / 2; ++y)
                 std::swap_ranges(f.begin() + y * rowBytes, f.begin() + (y + 1) * rowBytes,
                                  f.begin() + (g.output.height - 1 - y) * rowBytes);
         }},
        {"red and blue exchanged",
         [&](std::vector<uint8_t>& f) {
             for (size_t i = 0; i + 2 < f.size(); i += 3) std::swap(f[i], f[i + 2]);
         }},
        {"picture one column to the right",
         [&](std::vector<uint8_t>& f) {
             for (int32_t y = 0; y < g.output.height; ++y) {
                 auto row = f.begin() + y * rowBytes;
                 std::rotate(row, row + rowBytes - 3, row + rowBytes);
             }
         }},
        {"one byte off", [&](std::vector<uint8_t>& f) { f[f.size() / 3] ^= 1; }},
    };
    for (const auto& [name, damage] : faults) {
        SCOPED_TRACE(name);
        FrameChecker checker(g.output, g.source, 100, 200);
        std::vector<uint8_t> frame = right;
        damage(frame);
        FrameResult result = checker.Check(frame.data());
        EXPECT_EQ(result.verdict, Verdict::kWrong) << Describe(result);
    }
}

// The captures of the real-client tests: a pattern smaller than, wider than and equal to the
// output, at the camera's default size and at 640 x 480.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameCheckerTest,
                         ::testing::Values(Geometry{{1980, 1080}, {700, 300}},
                                           Geometry{{640, 480}, {640, 360}},
                                           Geometry{{640, 480}, {333, 250}},
                                           Geometry{{640, 480}, {640, 480}}));

}  // namespace
}  // namespace qz_test
