// The test pictures that the test writer stores, as a pure function of position, so that a test
// anywhere (native or under Wine) can compute the pixel it expects. Platform-free.
//
// PatternByte(x, y, channel, seed) is the byte of colour channel `channel` (0 red, 1 green,
// 2 blue) of the pixel in column x of stored row y (row 0 is the bottom row shown). It is a small
// integer hash, so neighbouring pixels, rows and channels differ and a misplaced pixel shows:
//   h = x * 0x9E3779B1 + y * 0x85EBCA77 + channel * 0xC2B2AE3D + seed * 0x27D4EB2F   (mod 2^32)
//   h ^= h >> 15;  h *= 0x2C1B3C6D;  h ^= h >> 12;  h *= 0x297A2D39;  h ^= h >> 15
//   byte = h & 0xFF
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz {

constexpr uint8_t PatternByte(uint32_t x, uint32_t y, uint32_t channel, uint32_t seed) noexcept {
    uint32_t h = x * 0x9E3779B1u + y * 0x85EBCA77u + channel * 0xC2B2AE3Du + seed * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return uint8_t(h & 0xFFu);
}

// Fills `rgb` (width * height * 3 bytes, rows packed, stored row 0 first) with the pattern.
inline void FillPattern(uint8_t* rgb, uint32_t width, uint32_t height, uint32_t seed) noexcept {
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < 3; ++c) *rgb++ = PatternByte(x, y, c, seed);
        }
    }
}

}  // namespace qz
