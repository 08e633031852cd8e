#include "tools/qzfeed/age_code.h"

#include <cstring>

namespace qzfeed {
namespace {

constexpr int kCells = 64;
constexpr int kTimeBits = 48;
constexpr int kCheckBits = 12;
constexpr int kFirstTimeCell = 2;
constexpr int kFirstCheckCell = kFirstTimeCell + kTimeBits;

// A check that a torn or foreign band does not pass by chance: the time's four 12-bit pieces
// summed, with a constant so that an all-black band fails.
uint32_t Check(uint64_t time) {
    uint32_t sum = 0x5a5;
    for (int i = 0; i < kTimeBits; i += kCheckBits) sum += uint32_t(time >> i) & 0xfff;
    return sum & 0xfff;
}

// The 64 cell values of a code for `time` (its low 48 bits).
void Cells(uint64_t time, bool (&cells)[kCells]) {
    cells[0] = cells[kCells - 1] = true;
    cells[1] = cells[kCells - 2] = false;
    for (int i = 0; i < kTimeBits; ++i) {
        cells[kFirstTimeCell + i] = ((time >> (kTimeBits - 1 - i)) & 1) != 0;
    }
    const uint32_t check = Check(time);
    for (int i = 0; i < kCheckBits; ++i) {
        cells[kFirstCheckCell + i] = ((check >> (kCheckBits - 1 - i)) & 1) != 0;
    }
}

bool IsWhite(const uint8_t* pixel) {
    return pixel[0] >= 128 && pixel[1] >= 128 && pixel[2] >= 128;
}

}  // namespace

bool DrawAgeCode(uint8_t* pixels, int32_t width, int32_t height, int64_t ms) {
    if (pixels == nullptr || width < kAgeCodeMinWidth || height < kAgeCodeMinHeight) return false;
    bool cells[kCells];
    Cells(uint64_t(ms), cells);
    const int32_t rows = height / 12 > 8 ? height / 12 : 8;
    const size_t rowBytes = size_t(width) * 3;
    uint8_t* row = pixels;
    for (int32_t x = 0; x < width; ++x) {
        std::memset(row + size_t(x) * 3, cells[int64_t(x) * kCells / width] ? 0xff : 0x00, 3);
    }
    for (int32_t y = 1; y < rows; ++y) std::memcpy(pixels + size_t(y) * rowBytes, row, rowBytes);
    return true;
}

bool ReadAgeCode(const uint8_t* image, int32_t width, int32_t height, size_t stride, int64_t* ms) {
    if (image == nullptr || ms == nullptr || width <= 0 || height <= 0) return false;
    // The band's bottom row is the picture's, the first from the bottom with a white pixel: cell
    // 0 is white wherever the picture sits.
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = image + size_t(y) * stride;
        int32_t left = -1, right = -1;
        for (int32_t x = 0; x < width; ++x) {
            if (IsWhite(row + size_t(x) * 3)) {
                if (left < 0) left = x;
                right = x;
            }
        }
        if (left < 0) continue;
        const int64_t span = int64_t(right) - left + 1;
        if (span < kCells) return false;
        bool cells[kCells];
        for (int i = 0; i < kCells; ++i) {
            const int64_t x = left + int64_t(2 * i + 1) * span / int64_t(2 * kCells);
            cells[i] = IsWhite(row + size_t(x) * 3);
        }
        uint64_t time = 0;
        for (int i = 0; i < kTimeBits; ++i) time = time << 1 | uint64_t(cells[kFirstTimeCell + i]);
        bool expected[kCells];
        Cells(time, expected);
        if (std::memcmp(cells, expected, sizeof cells) != 0) return false;
        *ms = int64_t(time);
        return true;
    }
    return false;
}

}  // namespace qzfeed
