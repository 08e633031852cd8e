/*
 * Renders the picture a seed should give and tells whether a captured frame equals one of them.
 * The constructor picks one probe pixel. Check first looks for an all-zero frame, then tries the
 * seeds in order and builds a full sample with ExpectedSample, for Compare to test, only where the
 * probe pixel agrees. The last sample built stays in the checker between calls.
 */
#include "tests/e2e/frame_check.h"

#include <cstdio>

#include "filter/video_format.h"
#include "picture/letterbox.h"
#include "tools/test_writer/pattern.h"

namespace qz_test {

using namespace qz;

// Gives an empty vector when the letterbox or the mapping fails, which Check takes as the end of
// its search.
std::vector<uint8_t> ExpectedSample(Size output, Size source, uint32_t seed) {
    std::vector<uint8_t> pixels(size_t(source.width) * size_t(source.height) * 3);
    FillPattern(pixels.data(), uint32_t(source.width), uint32_t(source.height), seed);
    const uint32_t stride = ImageStride(output.width);
    std::vector<uint8_t> sample(size_t(stride) * size_t(output.height));
    Letterbox box{};
    if (ComputeLetterbox(output.width, output.height, source.width, source.height, &box.scale,
                         &box.xOffset, &box.yOffset) != Status::kOk)
        return {};
    SourcePicture src{pixels.data(), uint32_t(pixels.size()), source.width, source.height};
    OutputPicture out{sample.data(), sample.size(), output.width, output.height, stride};
    if (MapPictureLiteral(box, src, out) != Status::kOk) return {};
    return sample;
}

FrameChecker::FrameChecker(Size output, Size source, uint32_t firstSeed, uint32_t lastSeed)
    : m_output(output), m_source(source), m_firstSeed(firstSeed), m_lastSeed(lastSeed) {
    Letterbox box{};
    if (ComputeLetterbox(output.width, output.height, source.width, source.height, &box.scale,
                         &box.xOffset, &box.yOffset) != Status::kOk)
        return;
    const int32_t x = output.width / 2;
    const int32_t sampleRow = output.height / 2;
    // Maps the output's centre to the source pixel shown there. With scale 1 and yOffset 60, row
    // 240 of a 480-row output gives sy 180, and m_probeY becomes 239 because the client counts
    // rows from the top.
    const int32_t sx = TruncToInt32((x - box.xOffset) / box.scale);
    const int32_t sy = TruncToInt32((sampleRow - box.yOffset) / box.scale);
    // Leaving the probe at -1 makes Check report every frame that is not black as wrong.
    if (sx < 0 || sy < 0 || sx >= source.width || sy >= source.height) return;
    m_probeX = x;
    m_probeY = output.height - 1 - sampleRow;
    m_probeSrcX = sx;
    m_probeSrcY = sy;
}

FrameResult FrameChecker::Compare(const uint8_t* frame, const std::vector<uint8_t>& sample) const {
    FrameResult result{Verdict::kPattern, 0, 0, -1, -1};
    const size_t rowBytes = size_t(m_output.width) * 3;
    const uint32_t stride = ImageStride(m_output.width);
    for (int32_t y = 0; y < m_output.height; ++y) {
        const uint8_t* got = frame + size_t(y) * rowBytes;
        // Only rowBytes of the sample row are compared, so its padding never counts as a
        // difference.
        const uint8_t* want = sample.data() + size_t(m_output.height - 1 - y) * stride;
        for (size_t i = 0; i < rowBytes; ++i) {
            if (got[i] == want[i]) continue;
            // The position is stored once, at the first difference from the top left; byte 7 of a
            // row belongs to pixel 2.
            if (result.wrongBytes++ == 0) {
                result.firstWrongX = int32_t(i / 3);
                result.firstWrongY = y;
            }
        }
    }
    if (result.wrongBytes != 0) result.verdict = Verdict::kWrong;
    return result;
}

FrameResult FrameChecker::Check(const uint8_t* frame) {
    const size_t frameBytes = size_t(m_output.width) * 3 * size_t(m_output.height);
    uint64_t nonZero = 0;
    for (size_t i = 0; i < frameBytes; ++i) nonZero += frame[i] != 0;
    if (nonZero == 0) return {Verdict::kBlack, 0, 0, -1, -1};

    // The starting score is the distance to a black frame. A candidate must be closer than that to
    // replace it; otherwise the seed stays 0 and the position -1.
    FrameResult best{Verdict::kWrong, 0, nonZero, -1, -1};
    if (m_probeX < 0) return best;
    const uint8_t* probe =
        frame + (size_t(m_probeY) * size_t(m_output.width) + size_t(m_probeX)) * 3;
    // The 64-bit counter lets the loop end when m_lastSeed is 4294967295; a 32-bit one would wrap
    // to 0.
    for (uint64_t s = m_firstSeed; s <= m_lastSeed; ++s) {
        const uint32_t seed = uint32_t(s);
        if (probe[0] != PatternByte(uint32_t(m_probeSrcX), uint32_t(m_probeSrcY), 2, seed) ||
            probe[1] != PatternByte(uint32_t(m_probeSrcX), uint32_t(m_probeSrcY), 1, seed) ||
            probe[2] != PatternByte(uint32_t(m_probeSrcX), uint32_t(m_probeSrcY), 0, seed))
            continue;
        // The emptiness test is needed because m_cachedSeed starts at 0, which can be a real seed.
        if (m_cached.empty() || m_cachedSeed != seed) {
            m_cached = ExpectedSample(m_output, m_source, seed);
            m_cachedSeed = seed;
        }
        if (m_cached.empty()) break;
        FrameResult result = Compare(frame, m_cached);
        result.seed = seed;
        if (result.verdict == Verdict::kPattern) return result;
        if (result.wrongBytes < best.wrongBytes) best = result;
    }
    return best;
}

std::string Describe(const FrameResult& result) {
    char text[160];
    switch (result.verdict) {
        case Verdict::kBlack:
            return "black (the initial frame)";
        case Verdict::kPattern:
            std::snprintf(text, sizeof text, "pattern seed %u", result.seed);
            return text;
        case Verdict::kWrong:
            break;
    }
    std::snprintf(text, sizeof text,
                  "WRONG: %llu bytes differ (nearest seed %u), first at x %d y %d",
                  static_cast<unsigned long long>(result.wrongBytes), result.seed,
                  result.firstWrongX, result.firstWrongY);
    return text;
}

}  // namespace qz_test
