// compare_frames RAW OUTxOUT SRCxSRC FIRST_SEED LAST_SEED MIN_PATTERN_FRAMES
//
// Reads a client's raw bgr24 capture (packed top-down frames of the output size) and checks
// every frame: it must be the camera's initial black frame or, pixel for pixel, the letterboxed
// pattern of one seed in the range, the seeds never going back. Passes when no frame is wrong and
// at least MIN_PATTERN_FRAMES frames show the pattern. Prints one line per frame and a summary.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/e2e/frame_check.h"

namespace {

bool ParseSize(const char* text, qz_test::Size* size) {
    return std::sscanf(text, "%dx%d", &size->width, &size->height) == 2 && size->width > 0 &&
           size->height > 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qz_test;
    Size output{}, source{};
    if (argc != 7 || !ParseSize(argv[2], &output) || !ParseSize(argv[3], &source)) {
        std::fprintf(stderr, "usage: %s RAW WxH SRC_WxH FIRST_SEED LAST_SEED MIN_PATTERN\n",
                     argv[0]);
        return 2;
    }
    const uint32_t firstSeed = uint32_t(std::strtoul(argv[4], nullptr, 10));
    const uint32_t lastSeed = uint32_t(std::strtoul(argv[5], nullptr, 10));
    const long minPattern = std::strtol(argv[6], nullptr, 10);

    std::FILE* file = std::fopen(argv[1], "rb");
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    std::vector<uint8_t> frame(size_t(output.width) * 3 * size_t(output.height));
    FrameChecker checker(output, source, firstSeed, lastSeed);
    long frames = 0, black = 0, pattern = 0, wrong = 0;
    bool seenPattern = false;
    uint32_t previousSeed = 0;
    size_t got = 0;
    while ((got = std::fread(frame.data(), 1, frame.size(), file)) == frame.size()) {
        FrameResult result = checker.Check(frame.data());
        // The writer's seeds only grow and the camera always shows the newest frame: an older
        // seed, or the initial black frame once the writer's frames came, is a stale copy.
        const char* order = "";
        if (result.verdict == Verdict::kPattern) {
            if (seenPattern && result.seed < previousSeed) order = " (OLDER than the frame before)";
            seenPattern = true;
            previousSeed = result.seed;
        } else if (result.verdict == Verdict::kBlack && seenPattern) {
            order = " (AFTER the writer's frames)";
        }
        std::printf("frame %ld: %s%s\n", frames, Describe(result).c_str(), order);
        ++frames;
        black += result.verdict == Verdict::kBlack;
        pattern += result.verdict == Verdict::kPattern;
        wrong += result.verdict == Verdict::kWrong || *order != '\0';
    }
    std::fclose(file);
    if (got != 0) {
        std::printf("trailing %zu bytes: not a whole %dx%d frame\n", got, output.width,
                    output.height);
        ++wrong;
    }
    std::printf("%ld frames of %dx%d: %ld pattern, %ld black, %ld wrong\n", frames, output.width,
                output.height, pattern, black, wrong);
    return wrong == 0 && pattern >= minPattern ? 0 : 1;
}
