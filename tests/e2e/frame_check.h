// Checks pictures that a real client captured from the camera against what the letterbox mapping
// defines for the test writer's pattern. Platform-free: it runs natively, so the 32-bit camera's
// arithmetic is compared with the native build's and not with itself.
//
// A client hands frames out as packed top-down rows (3 x width bytes, blue, green, red), while the
// camera's sample is a bottom-up RGB24 picture: the client's row i is the sample's row
// height - 1 - i.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz_test {

struct Size {
    int32_t width;
    int32_t height;
};

// The sample the camera must produce for the pattern of `seed` at size `source`, letterboxed into
// `output`: stride x height bytes, rows bottom-up with their padding.
std::vector<uint8_t> ExpectedSample(Size output, Size source, uint32_t seed);

enum class Verdict {
    kBlack,    // all zero: the camera's initial 1 x 1 black frame, before the writer's first frame
    kPattern,  // equal, byte for byte, to the sample of one seed
    kWrong,    // neither
};

struct FrameResult {
    Verdict verdict;
    uint32_t seed;        // kPattern: the seed that matched
    uint64_t wrongBytes;  // kWrong: bytes that differ from the best candidate
    int32_t firstWrongX;  // kWrong: first differing pixel, in the client's top-down rows
    int32_t firstWrongY;
};

// Classifies one captured frame (`output.width` x 3 x `output.height` bytes, top-down) against
// the black frame and the pattern of every seed in [firstSeed, lastSeed]. A centre probe picks
// the candidate seeds, which are then compared in full.
class FrameChecker {
  public:
    FrameChecker(Size output, Size source, uint32_t firstSeed, uint32_t lastSeed);
    FrameResult Check(const uint8_t* frame);

  private:
    FrameResult Compare(const uint8_t* frame, const std::vector<uint8_t>& sample) const;

    Size m_output;
    Size m_source;
    uint32_t m_firstSeed;
    uint32_t m_lastSeed;
    int32_t m_probeX = -1, m_probeY = -1;        // a client pixel inside the picture
    int32_t m_probeSrcX = -1, m_probeSrcY = -1;  // the source pixel it shows
    uint32_t m_cachedSeed = 0;
    std::vector<uint8_t> m_cached;  // ExpectedSample of m_cachedSeed, when not empty
};

std::string Describe(const FrameResult& result);

}  // namespace qz_test
