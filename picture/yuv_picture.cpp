#include "picture/yuv_picture.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace qz {

namespace {

// BT.601, limited range, in the 8-bit integer form that libyuv and most converters use:
//   Y = (66 R + 129 G + 25 B + 0x1080) >> 8
//   U = (-38 R - 74 G + 112 B + 0x8080) >> 8, V = (112 R - 94 G - 18 B + 0x8080) >> 8
// A block's chroma is the chroma of its summed pixels with the division folded into the
// shift, so it is the exactly rounded mean of the pixels' unrounded chroma.
constexpr int32_t kYBias = 0x1080;
constexpr int32_t kUvBias = 0x8080;
constexpr uint8_t kBlackY = 16;
constexpr uint8_t kBlackUv = 128;

inline uint8_t LumaOf(const uint8_t* bgr) {
    return uint8_t((66 * bgr[2] + 129 * bgr[1] + 25 * bgr[0] + kYBias) >> 8);
}

// Sums of blue, green and red over the pixels of a block; pixels counts them (1, 2 or 4).
struct BlockSum {
    int32_t b = 0;
    int32_t g = 0;
    int32_t r = 0;
    int32_t pixels = 0;

    void Add(const uint8_t* bgr) {
        b += bgr[0];
        g += bgr[1];
        r += bgr[2];
        ++pixels;
    }
    int32_t Shift() const { return pixels == 4 ? 10 : pixels == 2 ? 9 : 8; }
    uint8_t U() const { return uint8_t((112 * b - 74 * g - 38 * r + pixels * kUvBias) >> Shift()); }
    uint8_t V() const { return uint8_t((112 * r - 94 * g - 18 * b + pixels * kUvBias) >> Shift()); }
};

// The letterboxed picture in the RGB24 sample's layout: packed rows of blue, green, red,
// bottom-up (row 0 is the bottom of the picture).
struct RgbPicture {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t stride = 0;

    const uint8_t* TopDownRow(int32_t row, int32_t height) const {
        return bytes.get() + size_t(height - 1 - row) * stride;
    }
};

Status LetterboxRgb(const Letterbox& box, const SourcePicture& src, int32_t width, int32_t height,
                    RgbPicture* rgb) {
    const uint64_t stride = uint64_t{3} * uint64_t(width);
    const uint64_t size = stride * uint64_t(height);
    if (size > SIZE_MAX || stride > UINT32_MAX) {
        return Status::kOutOfMemory;
    }
    rgb->bytes.reset(new (std::nothrow) uint8_t[size_t(size)]);
    if (rgb->bytes == nullptr) {
        return Status::kOutOfMemory;
    }
    rgb->stride = uint32_t(stride);
    const OutputPicture picture{rgb->bytes.get(), size_t(size), width, height, rgb->stride};
    return MapPictureLiteral(box, src, picture);
}

void FillBytes(uint8_t* row, size_t from, size_t to, uint8_t evenByte, uint8_t oddByte) {
    for (size_t i = from; i < to; ++i) {
        row[i] = (i & 1) == 0 ? evenByte : oddByte;
    }
}

}  // namespace

bool IsWritable(const Nv12Picture& out) {
    if (out.y == nullptr || out.uv == nullptr || out.width <= 0 || out.height <= 0) {
        return false;
    }
    const uint64_t evenWidth = (uint64_t(out.width) + 1) & ~uint64_t{1};
    return out.yStride >= uint64_t(out.width) && out.uvStride >= evenWidth;
}

bool IsWritable(const Yuy2Picture& out) {
    if (out.bytes == nullptr || out.width <= 0 || out.height <= 0) {
        return false;
    }
    const uint64_t evenWidth = (uint64_t(out.width) + 1) & ~uint64_t{1};
    return out.stride >= 2 * evenWidth;
}

void FillBlack(const Nv12Picture& out) {
    if (!IsWritable(out)) {
        return;
    }
    for (int32_t y = 0; y < out.height; ++y) {
        std::memset(out.y + size_t(y) * out.yStride, kBlackY, out.yStride);
    }
    for (int32_t y = 0; y < (out.height + 1) / 2; ++y) {
        std::memset(out.uv + size_t(y) * out.uvStride, kBlackUv, out.uvStride);
    }
}

void FillBlack(const Yuy2Picture& out) {
    if (!IsWritable(out)) {
        return;
    }
    for (int32_t y = 0; y < out.height; ++y) {
        FillBytes(out.bytes + size_t(y) * out.stride, 0, out.stride, kBlackY, kBlackUv);
    }
}

Status MapNv12Literal(const Letterbox& box, const SourcePicture& src, const Nv12Picture& out) {
    if (!IsWritable(out)) {
        return Status::kUnexpected;
    }
    RgbPicture rgb;
    const Status status = LetterboxRgb(box, src, out.width, out.height, &rgb);
    if (status != Status::kOk) {
        return status;
    }
    FillBlack(out);  // the rows' padding
    const int32_t w = out.width;
    const int32_t h = out.height;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = rgb.TopDownRow(y, h);
        uint8_t* dst = out.y + size_t(y) * out.yStride;
        for (int32_t x = 0; x < w; ++x) {
            dst[x] = LumaOf(row + 3 * size_t(x));
        }
    }
    for (int32_t by = 0; 2 * by < h; ++by) {
        uint8_t* dst = out.uv + size_t(by) * out.uvStride;
        for (int32_t bx = 0; 2 * bx < w; ++bx) {
            BlockSum sum;
            for (int32_t y = 2 * by; y < 2 * by + 2 && y < h; ++y) {
                const uint8_t* row = rgb.TopDownRow(y, h);
                for (int32_t x = 2 * bx; x < 2 * bx + 2 && x < w; ++x) {
                    sum.Add(row + 3 * size_t(x));
                }
            }
            dst[2 * bx] = sum.U();
            dst[2 * bx + 1] = sum.V();
        }
    }
    return Status::kOk;
}

Status MapYuy2Literal(const Letterbox& box, const SourcePicture& src, const Yuy2Picture& out) {
    if (!IsWritable(out)) {
        return Status::kUnexpected;
    }
    RgbPicture rgb;
    const Status status = LetterboxRgb(box, src, out.width, out.height, &rgb);
    if (status != Status::kOk) {
        return status;
    }
    FillBlack(out);  // the rows' padding
    const int32_t w = out.width;
    for (int32_t y = 0; y < out.height; ++y) {
        const uint8_t* row = rgb.TopDownRow(y, out.height);
        uint8_t* dst = out.bytes + size_t(y) * out.stride;
        for (int32_t bx = 0; 2 * bx < w; ++bx) {
            const uint8_t* left = row + 6 * size_t(bx);
            BlockSum sum;
            sum.Add(left);
            const bool pair = 2 * bx + 1 < w;
            if (pair) {
                sum.Add(left + 3);
            }
            uint8_t* macro = dst + 4 * size_t(bx);
            macro[0] = LumaOf(left);
            macro[1] = sum.U();
            // An odd width's last pixel stands in for the missing one beside it.
            macro[2] = LumaOf(pair ? left + 3 : left);
            macro[3] = sum.V();
        }
    }
    return Status::kOk;
}

struct YuvMapper::Tables {};

YuvMapper::YuvMapper(bool allowSimd) : m_allowSimd(allowSimd) {}

YuvMapper::~YuvMapper() = default;

Status YuvMapper::RenderNv12(const Letterbox& box, const SourcePicture& src,
                             const Nv12Picture& out) {
    (void)m_allowSimd;
    return MapNv12Literal(box, src, out);
}

Status YuvMapper::RenderYuy2(const Letterbox& box, const SourcePicture& src,
                             const Yuy2Picture& out) {
    return MapYuy2Literal(box, src, out);
}

}  // namespace qz
