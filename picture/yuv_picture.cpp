#include "picture/yuv_picture.h"

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QZ_HAVE_X86 1
#endif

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

namespace {

// The kernels read the letterboxed rows that PictureMapper::CopyRow writes (blue, green, red),
// padded to whole steps of 32 pixels: pixel `width` repeats the last one, so the last block of
// an odd width takes that pixel twice, which is the same rounded mean as taking it once; the
// bytes beyond stay zero. An odd height's last chroma row likewise pairs a row with itself.
constexpr int32_t kStep = 16;
constexpr int32_t kWideStep = 32;

size_t PaddedPixels(int32_t width) {
    return (size_t(width) + kWideStep) / kWideStep * kWideStep;  // one pixel beyond, at least
}

void Nv12RowsPortable(const uint8_t* a, const uint8_t* b, int32_t width, uint8_t* ya, uint8_t* yb,
                      uint8_t* uv) {
    for (int32_t x = 0; x < width; ++x) {
        ya[x] = LumaOf(a + 3 * size_t(x));
    }
    if (yb != nullptr) {
        for (int32_t x = 0; x < width; ++x) {
            yb[x] = LumaOf(b + 3 * size_t(x));
        }
    }
    for (int32_t bx = 0; 2 * bx < width; ++bx) {
        const size_t at = 6 * size_t(bx);
        BlockSum sum;
        sum.Add(a + at);
        sum.Add(a + at + 3);
        sum.Add(b + at);
        sum.Add(b + at + 3);
        uv[2 * bx] = sum.U();
        uv[2 * bx + 1] = sum.V();
    }
}

void Yuy2RowPortable(const uint8_t* a, int32_t width, uint8_t* out) {
    for (int32_t bx = 0; 2 * bx < width; ++bx) {
        const uint8_t* left = a + 6 * size_t(bx);
        BlockSum sum;
        sum.Add(left);
        sum.Add(left + 3);
        uint8_t* macro = out + 4 * size_t(bx);
        macro[0] = LumaOf(left);
        macro[1] = sum.U();
        macro[2] = LumaOf(left + 3);
        macro[3] = sum.V();
    }
}

// The two rows of a step (a == b when they show the same) and how to read them: our
// letterboxed rows (blue, green, red) or the frame's own rows (red, green, blue). Full steps
// read in place; the last, partial one reads a padded copy.
struct RowPair {
    const uint8_t* a;
    const uint8_t* b;
    bool frameOrder;
};

// A step's pixels copied into a buffer a vector step can read: `left` pixels, then when they
// end the row the last one repeated, then zeros.
void PadStep(const uint8_t* from, size_t left, bool endsRow, uint8_t* to, size_t size) {
    std::memset(to, 0, size);
    std::memcpy(to, from, 3 * left);
    if (endsRow) {
        std::memcpy(to + 3 * left, to + 3 * left - 3, 3);
    }
}

#ifdef QZ_HAVE_X86
// Shuffle orders that split 16 packed pixels (3 vectors) into one vector per channel: order
// [c][v] takes channel c's bytes that lie in vector v and zeroes the rest (0x80).
struct SplitOrders {
    alignas(16) uint8_t order[3][3][16];
};

// Channel c (blue, green, red) of a pixel is its byte c in our rows (blue, green, red) and
// byte 2 - c in the frame's (red, green, blue).
constexpr SplitOrders MakeSplitOrders(bool frameOrder) {
    SplitOrders s{};
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 3; ++v) {
            for (int lane = 0; lane < 16; ++lane) {
                const int from = 3 * lane + (frameOrder ? 2 - c : c);
                s.order[c][v][lane] = from / 16 == v ? uint8_t(from % 16) : uint8_t(0x80);
            }
        }
    }
    return s;
}

constexpr SplitOrders kSplit[2] = {MakeSplitOrders(false), MakeSplitOrders(true)};

// 16 pixels' channels as 16-bit lanes: pixels 0..7 (lo) and 8..15 (hi).
struct Channels {
    __m128i bLo, bHi, gLo, gHi, rLo, rHi;
};

__attribute__((target("ssse3"))) inline __m128i SplitChannel(__m128i v0, __m128i v1, __m128i v2,
                                                             const SplitOrders& o, int c) {
    const auto* order = reinterpret_cast<const __m128i*>(o.order[c]);
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, _mm_load_si128(order)),
                                     _mm_shuffle_epi8(v1, _mm_load_si128(order + 1))),
                        _mm_shuffle_epi8(v2, _mm_load_si128(order + 2)));
}

__attribute__((target("ssse3"))) inline Channels Split16(const uint8_t* bgr, const SplitOrders& o) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 32));
    const __m128i zero = _mm_setzero_si128();
    const __m128i b = SplitChannel(v0, v1, v2, o, 0);
    const __m128i g = SplitChannel(v0, v1, v2, o, 1);
    const __m128i r = SplitChannel(v0, v1, v2, o, 2);
    return {_mm_unpacklo_epi8(b, zero), _mm_unpackhi_epi8(b, zero), _mm_unpacklo_epi8(g, zero),
            _mm_unpackhi_epi8(g, zero), _mm_unpacklo_epi8(r, zero), _mm_unpackhi_epi8(r, zero)};
}

// The luma formula in 16-bit lanes: the largest sum, 220 x 255 + 0x1080, stays below 2^16.
__attribute__((target("ssse3"))) inline __m128i LumaHalf(__m128i r, __m128i g, __m128i b) {
    const __m128i sum = _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)),
                      _mm_mullo_epi16(g, _mm_set1_epi16(129))),
        _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(25)), _mm_set1_epi16(kYBias)));
    return _mm_srli_epi16(sum, 8);
}

__attribute__((target("ssse3"))) inline __m128i Luma16(const Channels& c) {
    return _mm_packus_epi16(LumaHalf(c.rLo, c.gLo, c.bLo), LumaHalf(c.rHi, c.gHi, c.bHi));
}

// One chroma component of 4 blocks from the 16-bit sums of two rows' lanes: each 32-bit lane
// of a multiply-add is a column pair's sum times the coefficient.
__attribute__((target("ssse3"))) inline __m128i ChromaHalf(__m128i b, __m128i g, __m128i r,
                                                           int16_t kb, int16_t kg, int16_t kr) {
    const __m128i sum = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(b, _mm_set1_epi16(kb)), _mm_madd_epi16(g, _mm_set1_epi16(kg))),
        _mm_add_epi32(_mm_madd_epi16(r, _mm_set1_epi16(kr)), _mm_set1_epi32(4 * kUvBias)));
    return _mm_srai_epi32(sum, 10);
}

// U, V of the 8 blocks of 2 x 2 pixels that rows a and b form, interleaved.
__attribute__((target("ssse3"))) inline __m128i Chroma8(const Channels& a, const Channels& b) {
    const __m128i bLo = _mm_add_epi16(a.bLo, b.bLo), bHi = _mm_add_epi16(a.bHi, b.bHi);
    const __m128i gLo = _mm_add_epi16(a.gLo, b.gLo), gHi = _mm_add_epi16(a.gHi, b.gHi);
    const __m128i rLo = _mm_add_epi16(a.rLo, b.rLo), rHi = _mm_add_epi16(a.rHi, b.rHi);
    const __m128i u = _mm_packs_epi32(ChromaHalf(bLo, gLo, rLo, 112, -74, -38),
                                      ChromaHalf(bHi, gHi, rHi, 112, -74, -38));
    const __m128i v = _mm_packs_epi32(ChromaHalf(bLo, gLo, rLo, -18, -94, 112),
                                      ChromaHalf(bHi, gHi, rHi, -18, -94, 112));
    return _mm_packus_epi16(_mm_unpacklo_epi16(u, v), _mm_unpackhi_epi16(u, v));
}

// One step of 16 pixels of an NV12 row pair; b == a when both rows show the same content.
__attribute__((target("ssse3"))) inline void Nv12Step(const uint8_t* a, const uint8_t* b,
                                                      uint8_t* ya, uint8_t* yb, uint8_t* uv,
                                                      const SplitOrders& o) {
    const Channels ca = Split16(a, o);
    const __m128i lumaA = Luma16(ca);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ya), lumaA);
    if (b == a) {
        if (yb != nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(yb), lumaA);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), Chroma8(ca, ca));
        return;
    }
    const Channels cb = Split16(b, o);
    if (yb != nullptr) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yb), Luma16(cb));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), Chroma8(ca, cb));
}

__attribute__((target("ssse3"))) void Nv12RowsSsse3(const RowPair& rows, int32_t width, uint8_t* ya,
                                                    uint8_t* yb, uint8_t* uv) {
    const SplitOrders& o = kSplit[rows.frameOrder];
    int32_t x = 0;
    for (; x + kStep <= width; x += kStep) {
        Nv12Step(rows.a + 3 * size_t(x), rows.b + 3 * size_t(x), ya + x,
                 yb == nullptr ? nullptr : yb + x, uv + x, o);
    }
    if (x == width) {
        return;
    }
    // The rest, one step at a time through padded copies, so that no load passes the rows.
    for (; x < width; x += kStep) {
        alignas(32) uint8_t a[3 * kStep + 3];
        alignas(32) uint8_t b[3 * kStep + 3];
        const size_t left = size_t(std::min<int32_t>(width - x, kStep));
        const bool same = rows.a == rows.b;
        PadStep(rows.a + 3 * size_t(x), left, width - x <= kStep, a, sizeof a);
        if (!same) {
            PadStep(rows.b + 3 * size_t(x), left, width - x <= kStep, b, sizeof b);
        }
        alignas(32) uint8_t out[3][kStep];
        Nv12Step(a, same ? a : b, out[0], out[1], out[2], o);
        std::memcpy(ya + x, out[0], left);
        if (yb != nullptr) {
            std::memcpy(yb + x, out[1], left);
        }
        std::memcpy(uv + x, out[2], (left + 1) & ~size_t{1});
    }
}

__attribute__((target("ssse3"))) inline void Yuy2Step(const uint8_t* a, uint8_t* out,
                                                      const SplitOrders& o) {
    const Channels c = Split16(a, o);
    const __m128i luma = Luma16(c);
    const __m128i uv = Chroma8(c, c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(luma, uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(luma, uv));
}

__attribute__((target("ssse3"))) void Yuy2RowSsse3(const RowPair& rows, int32_t width,
                                                   uint8_t* out) {
    const SplitOrders& o = kSplit[rows.frameOrder];
    int32_t x = 0;
    for (; x + kStep <= width; x += kStep) {
        Yuy2Step(rows.a + 3 * size_t(x), out + 2 * size_t(x), o);
    }
    for (; x < width; x += kStep) {
        alignas(32) uint8_t a[3 * kStep + 3];
        const size_t left = size_t(std::min<int32_t>(width - x, kStep));
        PadStep(rows.a + 3 * size_t(x), left, width - x <= kStep, a, sizeof a);
        alignas(32) uint8_t tail[2 * kStep];
        Yuy2Step(a, tail, o);
        std::memcpy(out + 2 * size_t(x), tail, 2 * ((left + 1) & ~size_t{1}));
    }
}

// The same steps on 32 pixels: each 128-bit lane holds 16 of them and works as above (the
// shuffles, packs and unpacks of AVX2 stay within a lane), so only the loads and the YUY2
// stores cross lanes.
__attribute__((target("avx2"))) inline __m256i LoadLanes(const uint8_t* p) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), 1);
}

__attribute__((target("avx2"))) inline __m256i SplitChannel(__m256i v0, __m256i v1, __m256i v2,
                                                            const SplitOrders& o, int c) {
    const auto* order = reinterpret_cast<const __m128i*>(o.order[c]);
    const __m256i o0 = _mm256_broadcastsi128_si256(_mm_load_si128(order));
    const __m256i o1 = _mm256_broadcastsi128_si256(_mm_load_si128(order + 1));
    const __m256i o2 = _mm256_broadcastsi128_si256(_mm_load_si128(order + 2));
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(v0, o0), _mm256_shuffle_epi8(v1, o1)),
        _mm256_shuffle_epi8(v2, o2));
}

struct Channels32 {
    __m256i bLo, bHi, gLo, gHi, rLo, rHi;
};

__attribute__((target("avx2"))) inline Channels32 Split32(const uint8_t* bgr,
                                                          const SplitOrders& o) {
    const __m256i v0 = LoadLanes(bgr);
    const __m256i v1 = LoadLanes(bgr + 16);
    const __m256i v2 = LoadLanes(bgr + 32);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i b = SplitChannel(v0, v1, v2, o, 0);
    const __m256i g = SplitChannel(v0, v1, v2, o, 1);
    const __m256i r = SplitChannel(v0, v1, v2, o, 2);
    return {_mm256_unpacklo_epi8(b, zero), _mm256_unpackhi_epi8(b, zero),
            _mm256_unpacklo_epi8(g, zero), _mm256_unpackhi_epi8(g, zero),
            _mm256_unpacklo_epi8(r, zero), _mm256_unpackhi_epi8(r, zero)};
}

__attribute__((target("avx2"))) inline __m256i LumaHalf(__m256i r, __m256i g, __m256i b) {
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(66)),
                         _mm256_mullo_epi16(g, _mm256_set1_epi16(129))),
        _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(25)), _mm256_set1_epi16(kYBias)));
    return _mm256_srli_epi16(sum, 8);
}

__attribute__((target("avx2"))) inline __m256i Luma32(const Channels32& c) {
    return _mm256_packus_epi16(LumaHalf(c.rLo, c.gLo, c.bLo), LumaHalf(c.rHi, c.gHi, c.bHi));
}

__attribute__((target("avx2"))) inline __m256i ChromaHalf(__m256i b, __m256i g, __m256i r,
                                                          int16_t kb, int16_t kg, int16_t kr) {
    const __m256i sum =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(b, _mm256_set1_epi16(kb)),
                                          _mm256_madd_epi16(g, _mm256_set1_epi16(kg))),
                         _mm256_add_epi32(_mm256_madd_epi16(r, _mm256_set1_epi16(kr)),
                                          _mm256_set1_epi32(4 * kUvBias)));
    return _mm256_srai_epi32(sum, 10);
}

__attribute__((target("avx2"))) inline __m256i Chroma16(const Channels32& a, const Channels32& b) {
    const __m256i bLo = _mm256_add_epi16(a.bLo, b.bLo), bHi = _mm256_add_epi16(a.bHi, b.bHi);
    const __m256i gLo = _mm256_add_epi16(a.gLo, b.gLo), gHi = _mm256_add_epi16(a.gHi, b.gHi);
    const __m256i rLo = _mm256_add_epi16(a.rLo, b.rLo), rHi = _mm256_add_epi16(a.rHi, b.rHi);
    const __m256i u = _mm256_packs_epi32(ChromaHalf(bLo, gLo, rLo, 112, -74, -38),
                                         ChromaHalf(bHi, gHi, rHi, 112, -74, -38));
    const __m256i v = _mm256_packs_epi32(ChromaHalf(bLo, gLo, rLo, -18, -94, 112),
                                         ChromaHalf(bHi, gHi, rHi, -18, -94, 112));
    return _mm256_packus_epi16(_mm256_unpacklo_epi16(u, v), _mm256_unpackhi_epi16(u, v));
}

__attribute__((target("avx2"))) inline void Nv12Step32(const uint8_t* a, const uint8_t* b,
                                                       uint8_t* ya, uint8_t* yb, uint8_t* uv,
                                                       const SplitOrders& o) {
    const Channels32 ca = Split32(a, o);
    const __m256i lumaA = Luma32(ca);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ya), lumaA);
    if (b == a) {
        if (yb != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(yb), lumaA);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), Chroma16(ca, ca));
        return;
    }
    const Channels32 cb = Split32(b, o);
    if (yb != nullptr) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(yb), Luma32(cb));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), Chroma16(ca, cb));
}

__attribute__((target("avx2"))) void Nv12RowsAvx2(const RowPair& rows, int32_t width, uint8_t* ya,
                                                  uint8_t* yb, uint8_t* uv) {
    const SplitOrders& o = kSplit[rows.frameOrder];
    int32_t x = 0;
    for (; x + kWideStep <= width; x += kWideStep) {
        Nv12Step32(rows.a + 3 * size_t(x), rows.b + 3 * size_t(x), ya + x,
                   yb == nullptr ? nullptr : yb + x, uv + x, o);
    }
    if (x == width) {
        return;
    }
    // The rest, one step at a time through padded copies, so that no load passes the rows.
    for (; x < width; x += kWideStep) {
        alignas(32) uint8_t a[3 * kWideStep + 3];
        alignas(32) uint8_t b[3 * kWideStep + 3];
        const size_t left = size_t(std::min<int32_t>(width - x, kWideStep));
        const bool same = rows.a == rows.b;
        PadStep(rows.a + 3 * size_t(x), left, width - x <= kWideStep, a, sizeof a);
        if (!same) {
            PadStep(rows.b + 3 * size_t(x), left, width - x <= kWideStep, b, sizeof b);
        }
        alignas(32) uint8_t out[3][kWideStep];
        Nv12Step32(a, same ? a : b, out[0], out[1], out[2], o);
        std::memcpy(ya + x, out[0], left);
        if (yb != nullptr) {
            std::memcpy(yb + x, out[1], left);
        }
        std::memcpy(uv + x, out[2], (left + 1) & ~size_t{1});
    }
}

__attribute__((target("avx2"))) inline void Yuy2Step32(const uint8_t* a, uint8_t* out,
                                                       const SplitOrders& o) {
    const Channels32 c = Split32(a, o);
    const __m256i luma = Luma32(c);
    const __m256i uv = Chroma16(c, c);
    const __m256i lo = _mm256_unpacklo_epi8(luma, uv);
    const __m256i hi = _mm256_unpackhi_epi8(luma, uv);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
}

__attribute__((target("avx2"))) void Yuy2RowAvx2(const RowPair& rows, int32_t width, uint8_t* out) {
    const SplitOrders& o = kSplit[rows.frameOrder];
    int32_t x = 0;
    for (; x + kWideStep <= width; x += kWideStep) {
        Yuy2Step32(rows.a + 3 * size_t(x), out + 2 * size_t(x), o);
    }
    for (; x < width; x += kWideStep) {
        alignas(32) uint8_t a[3 * kWideStep + 3];
        const size_t left = size_t(std::min<int32_t>(width - x, kWideStep));
        PadStep(rows.a + 3 * size_t(x), left, width - x <= kWideStep, a, sizeof a);
        alignas(32) uint8_t tail[2 * kWideStep];
        Yuy2Step32(a, tail, o);
        std::memcpy(out + 2 * size_t(x), tail, 2 * ((left + 1) & ~size_t{1}));
    }
}

#endif

// The widest vector code the processor runs (integer arithmetic throughout: every kind gives
// the same bytes).
enum class Kernel { kPortable, kSsse3, kAvx2 };

Kernel BestKernel(YuvVectors vectors) {
#ifdef QZ_HAVE_X86
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (vectors == YuvVectors::kWidest && avx2) {
        return Kernel::kAvx2;
    }
    return vectors != YuvVectors::kNone && ssse3 ? Kernel::kSsse3 : Kernel::kPortable;
#else
    (void)vectors;
    return Kernel::kPortable;
#endif
}

void Nv12Rows(Kernel kernel, const RowPair& rows, int32_t width, uint8_t* ya, uint8_t* yb,
              uint8_t* uv) {
    switch (kernel) {
#ifdef QZ_HAVE_X86
        case Kernel::kAvx2:
            Nv12RowsAvx2(rows, width, ya, yb, uv);
            return;
        case Kernel::kSsse3:
            Nv12RowsSsse3(rows, width, ya, yb, uv);
            return;
#endif
        default:
            Nv12RowsPortable(rows.a, rows.b, width, ya, yb, uv);
            return;
    }
}

void Yuy2Row(Kernel kernel, const RowPair& rows, int32_t width, uint8_t* out) {
    switch (kernel) {
#ifdef QZ_HAVE_X86
        case Kernel::kAvx2:
            Yuy2RowAvx2(rows, width, out);
            return;
        case Kernel::kSsse3:
            Yuy2RowSsse3(rows, width, out);
            return;
#endif
        default:
            Yuy2RowPortable(rows.a, width, out);
            return;
    }
}

// The source row that top-down output row y shows, or -1 for a black row: the RGB24 mapping's
// row (height - 1 - y), which is bottom-up.
int32_t SourceRow(const Letterbox& box, const SourcePicture& src, int32_t height, int32_t y) {
    const int32_t sy = TruncToInt32((height - 1 - y - box.yOffset) / box.scale);
    return sy < 0 || sy >= src.height ? -1 : sy;
}

}  // namespace

// Two letterboxed rows, each remembered by the source row it shows (-1 black, -2 nothing), so
// that rows shown twice in a row (an enlargement) are copied once.
struct YuvMapper::Tables {
    explicit Tables(bool allowSimd) : rows(allowSimd) {}

    PictureMapper rows;  // the column tables and the row copy, as the RGB24 picture has them
    std::unique_ptr<uint8_t[]> scratch;
    int32_t width = 0;
    size_t rowBytes = 0;
    int32_t holds[2] = {-2, -2};

    bool EnsureScratch(int32_t w) {
        if (scratch != nullptr && width == w) {
            return true;
        }
        scratch.reset();
        width = 0;
        const size_t padded = PaddedPixels(w);
        if (padded > SIZE_MAX / 6) {
            return false;
        }
        scratch.reset(new (std::nothrow) uint8_t[6 * padded]());
        if (scratch == nullptr) {
            return false;
        }
        width = w;
        rowBytes = 3 * padded;
        return true;
    }

    uint8_t* Row(int slot) { return scratch.get() + size_t(slot) * rowBytes; }

    // The bytes to convert for source row sy (-1 black) and the slot they are in (-1: read in
    // place from the frame, when `inPlace` and the row shows the frame's row unchanged).
    const uint8_t* Source(const SourcePicture& src, int32_t sy, size_t ahead, int keep,
                          bool inPlace, uint32_t offset, int* slot) {
        if (inPlace && sy >= 0) {
            *slot = -1;
            return src.pixels + size_t(sy) * size_t(src.width) * 3 + offset;
        }
        *slot = Fill(src, sy, ahead, keep);
        return Row(*slot);
    }

    // A slot that holds source row sy (-1 black), filled if need be; `keep` is a slot the
    // caller still reads, so it is not overwritten.
    int Fill(const SourcePicture& src, int32_t sy, size_t ahead, int keep) {
        for (int slot = 0; slot < 2; ++slot) {
            if (holds[slot] == sy) {
                return slot;
            }
        }
        const int slot = keep == 0 ? 1 : 0;
        uint8_t* row = Row(slot);
        const size_t shown = 3 * size_t(width);
        if (sy < 0) {
            std::memset(row, 0, shown + 3);
        } else {
            rows.CopyRow(src, sy, ahead, row);
            std::memcpy(row + shown, row + shown - 3, 3);  // the repeated last pixel
        }
        holds[slot] = sy;
        return slot;
    }
};

YuvMapper::YuvMapper(bool allowSimd)
    : YuvMapper(allowSimd ? YuvVectors::kWidest : YuvVectors::kNone) {}

YuvMapper::YuvMapper(YuvVectors vectors) : m_vectors(vectors) {}

YuvMapper::~YuvMapper() = default;

namespace {

// The source rows of consecutive output rows; a hint for the row copy when rows are skipped.
size_t AheadOf(int32_t sy, int32_t nextSy, const SourcePicture& src) {
    if (sy < 0 || nextSy < 0 || (nextSy >= sy - 1 && nextSy <= sy + 1)) {
        return 0;
    }
    // Unsigned arithmetic: a step back wraps to the right address offset.
    return size_t(int64_t(nextSy) - int64_t(sy)) * (size_t(src.width) * 3);
}

}  // namespace

// Everything RenderNv12 and RenderYuy2 share before the first row: the checks, black for a
// frame that cannot be shown, the tables. kOk with *ready false: the picture is done (black).
Status YuvMapper::Prepare(const Letterbox& box, const SourcePicture& src, int32_t width,
                          bool* ready) {
    *ready = false;
    if (src.width <= 0 || src.height <= 0 || !HasAllPixels(src)) {
        return Status::kOk;
    }
    if (m_tables == nullptr) {
        m_tables.reset(new (std::nothrow) Tables(m_vectors != YuvVectors::kNone));
        if (m_tables == nullptr) {
            return Status::kOutOfMemory;
        }
    }
    if (!m_tables->rows.PrepareColumns(box, src, width) || !m_tables->EnsureScratch(width)) {
        return Status::kOutOfMemory;
    }
    if (!m_tables->rows.ShowsAnyColumn()) {
        return Status::kOk;
    }
    // The column tables may have changed: nothing held is valid any more.
    m_tables->holds[0] = m_tables->holds[1] = -2;
    *ready = true;
    return Status::kOk;
}

Status YuvMapper::RenderNv12(const Letterbox& box, const SourcePicture& src,
                             const Nv12Picture& out) {
    if (!IsWritable(out)) {
        return Status::kUnexpected;
    }
    bool ready = false;
    const Status status = Prepare(box, src, out.width, &ready);
    if (status != Status::kOk) {
        return status;
    }
    if (!ready) {
        FillBlack(out);
        return Status::kOk;
    }
    Tables& t = *m_tables;
    const int32_t w = out.width;
    const int32_t h = out.height;
    const Kernel kernel = BestKernel(m_vectors);
    // Scale 1 with the frame as wide as the picture: the vector code reads the frame's rows.
    uint32_t offset = 0;
    const bool inPlace = kernel != Kernel::kPortable && t.rows.ShowsWholeRuns(&offset);
    const size_t uvBytes = size_t(w + 1) & ~size_t{1};
    // Bottom row first: the frame is stored bottom-up, so its rows are then read in memory
    // order, which the hardware's prefetch follows.
    for (int32_t y = (h - 1) & ~1; y >= 0; y -= 2) {
        const bool pair = y + 1 < h;
        const int32_t sy0 = SourceRow(box, src, h, y);
        const int32_t sy1 = pair ? SourceRow(box, src, h, y + 1) : sy0;
        const int32_t nextSy = y > 0 ? SourceRow(box, src, h, y - 1) : -1;
        int slot1 = -1;
        int slot0 = -1;
        const uint8_t* b = t.Source(src, sy1, AheadOf(sy1, sy0, src), -1, inPlace, offset, &slot1);
        const uint8_t* a = sy0 == sy1 ? b
                                      : t.Source(src, sy0, AheadOf(sy0, nextSy, src), slot1,
                                                 inPlace, offset, &slot0);
        uint8_t* ya = out.y + size_t(y) * out.yStride;
        uint8_t* yb = pair ? ya + out.yStride : nullptr;
        uint8_t* uv = out.uv + size_t(y / 2) * out.uvStride;
        Nv12Rows(kernel, RowPair{a, b, inPlace}, w, ya, yb, uv);
        std::memset(ya + w, kBlackY, out.yStride - size_t(w));
        if (yb != nullptr) {
            std::memset(yb + w, kBlackY, out.yStride - size_t(w));
        }
        std::memset(uv + uvBytes, kBlackUv, out.uvStride - uvBytes);
    }
    return Status::kOk;
}

Status YuvMapper::RenderYuy2(const Letterbox& box, const SourcePicture& src,
                             const Yuy2Picture& out) {
    if (!IsWritable(out)) {
        return Status::kUnexpected;
    }
    bool ready = false;
    const Status status = Prepare(box, src, out.width, &ready);
    if (status != Status::kOk) {
        return status;
    }
    if (!ready) {
        FillBlack(out);
        return Status::kOk;
    }
    Tables& t = *m_tables;
    const int32_t w = out.width;
    const int32_t h = out.height;
    const Kernel kernel = BestKernel(m_vectors);
    // Scale 1 with the frame as wide as the picture: the vector code reads the frame's rows.
    uint32_t offset = 0;
    const bool inPlace = kernel != Kernel::kPortable && t.rows.ShowsWholeRuns(&offset);
    const size_t rowBytes = 2 * (size_t(w + 1) & ~size_t{1});
    // Bottom row first, as for NV12.
    int32_t nextSy = SourceRow(box, src, h, h - 1);
    int32_t below = -2;
    for (int32_t y = h - 1; y >= 0; --y) {
        const int32_t sy = nextSy;
        nextSy = y > 0 ? SourceRow(box, src, h, y - 1) : -1;
        uint8_t* dst = out.bytes + size_t(y) * out.stride;
        if (sy == below) {
            std::memcpy(dst, dst + out.stride, out.stride);  // the row below shows the same
            continue;
        }
        below = sy;
        int slot = -1;
        const uint8_t* a = t.Source(src, sy, AheadOf(sy, nextSy, src), 1, inPlace, offset, &slot);
        Yuy2Row(kernel, RowPair{a, a, inPlace}, w, dst);
        FillBytes(dst, rowBytes, out.stride, kBlackY, kBlackUv);
    }
    return Status::kOk;
}

}  // namespace qz
