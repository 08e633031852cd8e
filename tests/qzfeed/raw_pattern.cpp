// raw_pattern WxH FIRST_SEED FRAMES [rgb24|bgr24]
//
// Writes FRAMES frames of the test pattern (tools/test_writer/pattern.h), seeds FIRST_SEED on,
// to standard output as a client such as ffmpeg hands raw video out: packed top-down rows, three
// bytes a pixel in the order asked (default bgr24). What the camera then shows of them is what
// the frame checker expects of the test writer's frames of the same seeds. Built for the build
// machine, so that it can feed qzfeed through a pipe.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/test_writer/pattern.h"

int main(int argc, char** argv) {
    unsigned width = 0, height = 0;
    if (argc < 4 || argc > 5 || std::sscanf(argv[1], "%ux%u", &width, &height) != 2 || width == 0 ||
        height == 0) {
        std::fprintf(stderr, "usage: raw_pattern WxH FIRST_SEED FRAMES [rgb24|bgr24]\n");
        return 2;
    }
    const auto first = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const long frames = std::strtol(argv[3], nullptr, 10);
    const bool bgr = argc < 5 || std::strcmp(argv[4], "rgb24") != 0;
    std::vector<unsigned char> frame(size_t(width) * height * 3);
    for (long n = 0; n < frames; ++n) {
        const uint32_t seed = first + uint32_t(n);
        unsigned char* at = frame.data();
        for (unsigned top = 0; top < height; ++top) {
            const unsigned stored = height - 1 - top;  // the pattern's row 0 is the bottom row
            for (unsigned x = 0; x < width; ++x, at += 3) {
                for (unsigned c = 0; c < 3; ++c) {
                    at[bgr ? 2 - c : c] = qz::PatternByte(x, stored, c, seed);
                }
            }
        }
        if (std::fwrite(frame.data(), 1, frame.size(), stdout) != frame.size()) return 0;
    }
    return 0;
}
