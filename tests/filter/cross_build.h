// Digests of letterboxed pictures computed by the native build, which the Windows build must
// reproduce byte for byte. A comparison inside the 32-bit binary alone would share any error of
// its floating point (x87 intermediates truncate differently: both cases below then differ).
// Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz_test {

using namespace qz;

inline uint64_t Fnv1a64(const uint8_t* bytes, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}

// The test pattern (tools/test_writer/pattern.h) of a source size and seed, letterboxed into an
// output size, as the whole image (row padding included).
struct CrossBuildCase {
    int32_t w, h, outW, outH;
    uint32_t seed;
    uint64_t digest;
};

inline constexpr CrossBuildCase kCrossBuildCases[] = {
    {700, 300, 1980, 1080, 9, 0xf6b3460c7b7d580full},  // fractional vertical offset
    {333, 250, 1280, 720, 9, 0x23117687ad90c2d3ull},   // fractional horizontal offset
};

}  // namespace qz_test
