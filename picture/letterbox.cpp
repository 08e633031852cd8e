#include "picture/letterbox.h"

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QZ_HAVE_X86 1
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the 4-byte pixel moves assume little-endian words");

namespace qz {

namespace {

constexpr double kMinScale = 0.0001;
constexpr uint32_t kBlack = PictureMapper::kBlackColumn;  // a column outside the frame

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

inline void SwapPixel(uint8_t* dst, const uint8_t* src) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
}

// R G B x read as one word, byte-reversed and shifted: B G R 0. The fourth byte written is the
// next pixel's first, which the caller writes afterwards.
inline uint32_t SwappedWord(const uint8_t* src) {
    return __builtin_bswap32(Load32(src)) >> 8;
}

void SwapRunPortable(uint8_t* dst, const uint8_t* src, size_t pixels) {
    if (pixels == 0) {
        return;
    }
    for (size_t i = 0; i + 1 < pixels; ++i) {
        Store32(dst + 3 * i, SwappedWord(src + 3 * i));
    }
    SwapPixel(dst + 3 * (pixels - 1), src + 3 * (pixels - 1));
}

#ifdef QZ_HAVE_X86
// Sixteen pixels, 48 bytes, per step: three loads and three aligned stores. Each output vector
// takes bytes from up to three input vectors (a pixel straddles every vector boundary), so
// each is an OR of shuffles that zero the bytes they do not supply (index -1).
__attribute__((target("ssse3"))) void SwapRunSsse3(uint8_t* dst, const uint8_t* src,
                                                   size_t pixels) {
    while (pixels != 0 && (reinterpret_cast<uintptr_t>(dst) & 15) != 0) {
        SwapPixel(dst, src);
        dst += 3;
        src += 3;
        --pixels;
    }
    const __m128i a0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
    const __m128i b0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
    const __m128i a1 =
        _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
    const __m128i c1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
    const __m128i b2 =
        _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i c2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    for (; pixels >= 16; pixels -= 16, src += 48, dst += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        _mm_store_si128(reinterpret_cast<__m128i*>(dst),
                        _mm_or_si128(_mm_shuffle_epi8(a, a0), _mm_shuffle_epi8(b, b0)));
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + 16),
                        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, a1), _mm_shuffle_epi8(b, b1)),
                                     _mm_shuffle_epi8(c, c1)));
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + 32),
                        _mm_or_si128(_mm_shuffle_epi8(b, b2), _mm_shuffle_epi8(c, c2)));
    }
    for (size_t i = 0; i < pixels; ++i) {
        SwapPixel(dst + 3 * i, src + 3 * i);
    }
}
#endif

#ifdef QZ_HAVE_X86
// Shuffle orders for taking every second pixel: 16 output pixels (3 vectors) from 32 source
// pixels (6 vectors). Output vector v takes its bytes from the three source vectors from
// kHalvingBase[v] on; each order picks that vector's bytes and zeroes the rest (0x80).
constexpr int kHalvingBase[3] = {0, 1, 3};

struct HalvingOrders {
    alignas(16) uint8_t order[3][3][16];
};

constexpr HalvingOrders MakeHalvingOrders() {
    HalvingOrders h{};
    for (int v = 0; v < 3; ++v) {
        for (int part = 0; part < 3; ++part) {
            for (int lane = 0; lane < 16; ++lane) {
                const int i = 16 * v + lane;               // output byte
                const int from = 6 * (i / 3) + 2 - i % 3;  // its source byte
                h.order[v][part][lane] =
                    from / 16 == kHalvingBase[v] + part ? uint8_t(from % 16) : uint8_t(0x80);
            }
        }
    }
    return h;
}

constexpr HalvingOrders kHalving = MakeHalvingOrders();

// Asks for the source bytes that the next output row will read at this position, `ahead` bytes
// on (0: no hint). A reduction skips source rows, which hides them from the hardware's stream
// detection at every row; measured on a 4K frame into 1980 x 1080, the hint saves about a third.
// Only an address is formed, nothing is read: a prefetch never faults.
inline void PrefetchAhead(const uint8_t* at, size_t ahead) {
    if (ahead != 0) {
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(at) + ahead),
                     _MM_HINT_T0);
    }
}

// Every second source pixel, bytes 0 and 2 exchanged: a reduction by exactly one half (a 4K
// frame in a 1080-line picture). Loads stay within the 2 x pixels - 1 source pixels of the run.
__attribute__((target("ssse3"))) void HalveRunSsse3(uint8_t* dst, const uint8_t* src, size_t pixels,
                                                    size_t ahead) {
    while (pixels != 0 && (reinterpret_cast<uintptr_t>(dst) & 15) != 0) {
        SwapPixel(dst, src);
        dst += 3;
        src += 6;
        --pixels;
    }
    const auto order = [](int v, int part) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(kHalving.order[v][part]));
    };
    const __m128i o00 = order(0, 0), o01 = order(0, 1), o02 = order(0, 2);
    const __m128i o10 = order(1, 0), o11 = order(1, 1), o12 = order(1, 2);
    const __m128i o20 = order(2, 0), o21 = order(2, 1), o22 = order(2, 2);
    static_assert(kHalvingBase[1] == 1 && kHalvingBase[2] == 3, "the loads below");
    // 17 pixels left: source pixel 32 exists, so all 96 bytes loaded are in the run.
    for (; pixels >= 17; pixels -= 16, src += 96, dst += 48) {
        PrefetchAhead(src, ahead);
        PrefetchAhead(src + 64, ahead);
        const __m128i* in = reinterpret_cast<const __m128i*>(src);
        const __m128i a0 = _mm_loadu_si128(in), a1 = _mm_loadu_si128(in + 1);
        const __m128i a2 = _mm_loadu_si128(in + 2), a3 = _mm_loadu_si128(in + 3);
        const __m128i a4 = _mm_loadu_si128(in + 4), a5 = _mm_loadu_si128(in + 5);
        __m128i* out = reinterpret_cast<__m128i*>(dst);
        _mm_store_si128(
            out, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, o00), _mm_shuffle_epi8(a1, o01)),
                              _mm_shuffle_epi8(a2, o02)));
        _mm_store_si128(out + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a1, o10),
                                                           _mm_shuffle_epi8(a2, o11)),
                                              _mm_shuffle_epi8(a3, o12)));
        _mm_store_si128(out + 2, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a3, o20),
                                                           _mm_shuffle_epi8(a4, o21)),
                                              _mm_shuffle_epi8(a5, o22)));
    }
    for (size_t i = 0; i < pixels; ++i) {
        SwapPixel(dst + 3 * i, src + 6 * i);
    }
}
#endif

}  // namespace

int32_t TruncToInt32(double value) {
    // The negated comparison also catches NaN.
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

Status ComputeLetterbox(int32_t outWidth, int32_t outHeight, int32_t srcWidth, int32_t srcHeight,
                        double* scale, double* xOffset, double* yOffset) {
    if (scale == nullptr || xOffset == nullptr || yOffset == nullptr) {
        return Status::kPointer;
    }
    const double W = outWidth;
    const double H = outHeight;
    const double w = srcWidth;
    const double h = srcHeight;
    const double widthRatio = W / w;
    const double heightRatio = H / h;
    const double s = widthRatio < heightRatio ? widthRatio : heightRatio;
    if (s < kMinScale) {
        return Status::kUnexpected;
    }
    *scale = s;
    *xOffset = (W - s * w) * 0.5;
    *yOffset = (H - s * h) * 0.5;
    return Status::kOk;
}

bool IsWritable(const OutputPicture& out) {
    if (out.bytes == nullptr && out.size != 0) {
        return false;
    }
    if (out.width <= 0 || out.height <= 0) {
        return true;  // no pixel is written, only the zeros of the image
    }
    const uint64_t row = uint64_t{3} * static_cast<uint64_t>(out.width);
    return out.stride >= row &&
           uint64_t{out.stride} * static_cast<uint64_t>(out.height) <= uint64_t{out.size};
}

bool HasAllPixels(const SourcePicture& src) {
    if (src.width <= 0 || src.height <= 0) {
        return true;  // nothing is read
    }
    // At most 3 x (2^31 - 1)^2 < 2^64: the product cannot wrap.
    const uint64_t need =
        uint64_t{3} * static_cast<uint64_t>(src.width) * static_cast<uint64_t>(src.height);
    return src.pixels != nullptr && need <= src.pixelBytes;
}

Status MapPictureLiteral(const Letterbox& box, const SourcePicture& src, const OutputPicture& out) {
    if (!IsWritable(out)) {
        return Status::kUnexpected;
    }
    if (out.size != 0) {
        std::memset(out.bytes, 0, out.size);
    }
    if (!HasAllPixels(src)) {
        return Status::kOk;
    }
    for (int32_t y = 0; y < out.height; ++y) {
        const int32_t sy = TruncToInt32((y - box.yOffset) / box.scale);
        for (int32_t x = 0; x < out.width; ++x) {
            const int32_t sx = TruncToInt32((x - box.xOffset) / box.scale);
            uint8_t* dst = out.bytes + size_t(y) * out.stride + size_t(x) * 3;
            if (sx < 0 || sy < 0 || sx >= src.width || sy >= src.height) {
                dst[0] = dst[1] = dst[2] = 0;
                continue;
            }
            SwapPixel(dst, src.pixels + (size_t(sy) * size_t(src.width) + size_t(sx)) * 3);
        }
    }
    return Status::kOk;
}

bool PictureMapper::EnsureTables(int32_t width) {
    if (m_tables != nullptr && m_tablesWidth == width) {
        return true;
    }
    m_tables.reset();
    m_tablesWidth = 0;
    const size_t w = size_t(width);
    constexpr size_t kBytesPerColumn = 16 + 4 + 4 + 1;
    // A 32-bit size_t wraps for widths above 171798691, which a client's format may carry: the
    // block would come out smaller than the tables written into it.
    if (w > SIZE_MAX / kBytesPerColumn) {
        return false;
    }
    m_tables.reset(new (std::nothrow) uint8_t[w * kBytesPerColumn]);
    if (m_tables == nullptr) {
        return false;
    }
    // Widest members first, so each array is aligned for its type.
    m_groupOrder = m_tables.get();
    m_columns = reinterpret_cast<uint32_t*>(m_tables.get() + 16 * w);
    m_groupSource = m_columns + w;
    m_groupPixels = reinterpret_cast<uint8_t*>(m_groupSource + w);
    m_tablesWidth = width;
    return true;
}

void PictureMapper::BuildGroups(int32_t first, int32_t last) {
    m_groups = 0;
    m_storeGroups = 0;
    const size_t runBytes = 3 * size_t(last - first + 1);
    size_t dstAt = 0;
    for (int32_t x = first; x <= last;) {
        const uint32_t base = m_columns[x];
        int32_t n = 1;
        while (n < 5 && x + n <= last && m_columns[x + n] + 3 - base <= 16) {
            ++n;
        }
        uint8_t* order = m_groupOrder + 16 * m_groups;
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t at = m_columns[x + i] - base;
            uint8_t* const pixel = order + 3 * size_t(i);
            pixel[0] = uint8_t(at + 2);
            pixel[1] = uint8_t(at + 1);
            pixel[2] = uint8_t(at);
        }
        for (int32_t i = 3 * n; i < 16; ++i) {
            order[i] = 0x80;  // zero; overwritten by the next group
        }
        m_groupSource[m_groups] = base;
        m_groupPixels[m_groups] = uint8_t(n);
        if (dstAt + 16 <= runBytes) {
            m_storeGroups = m_groups + 1;
        }
        ++m_groups;
        dstAt += 3 * size_t(n);
        x += n;
    }
}

namespace {

// Moves the shown columns of one row, dst and columns both starting at the first shown column.
// rowLimit: bytes readable from the row's start to the end of the frame's pixels.
void GatherRowPortable(uint8_t* dst, const uint8_t* row, size_t rowLimit, const uint32_t* columns,
                       size_t shown) {
    // The word store of a column also writes the next column's first byte, and its load reads
    // one byte past the pixel: the last column, and any column that ends the frame, go byte
    // by byte.
    size_t x = 0;
    for (; x + 1 < shown && columns[x] + 4 <= rowLimit; ++x) {
        Store32(dst + 3 * x, SwappedWord(row + columns[x]));
    }
    for (; x < shown; ++x) {
        SwapPixel(dst + 3 * x, row + columns[x]);
    }
}

#ifdef QZ_HAVE_X86
__attribute__((target("ssse3"))) void GatherRowSsse3(uint8_t* dst, const uint8_t* row,
                                                     size_t rowLimit, const uint32_t* columns,
                                                     size_t shown, const uint32_t* groupSource,
                                                     const uint8_t* groupPixels,
                                                     const uint8_t* groupOrder, size_t storeGroups,
                                                     size_t ahead) {
    size_t x = 0;
    for (size_t g = 0; g < storeGroups; ++g) {
        const uint32_t from = groupSource[g];
        if (from + 16 > rowLimit) {
            break;  // offsets only grow: every later group would read past the frame too
        }
        if ((g & 3) == 0) {
            PrefetchAhead(row + from, ahead);
        }
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + from));
        const __m128i order =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(groupOrder + 16 * g));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * x), _mm_shuffle_epi8(v, order));
        x += groupPixels[g];
    }
    GatherRowPortable(dst + 3 * x, row, rowLimit, columns + x, shown - x);
}

bool HaveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#else
bool HaveSsse3() {
    return false;
}
#endif

}  // namespace

// The column table with the defined formula. The columns that show the frame form one range
// because the quotient grows with x, but the table is checked rather than trusted.
void PictureMapper::BuildColumns(const Letterbox& box, int32_t srcWidth) {
    m_first = -1;
    m_last = -1;
    m_shown = 0;
    for (int32_t x = 0; x < m_tablesWidth; ++x) {
        const int32_t sx = TruncToInt32((x - box.xOffset) / box.scale);
        if (sx < 0 || sx >= srcWidth) {
            m_columns[x] = kBlack;
            continue;
        }
        m_columns[x] = uint32_t(sx) * 3;
        if (m_first < 0) {
            m_first = x;
        }
        m_last = x;
        ++m_shown;
    }
}

void PictureMapper::ChooseRowCopy() {
    const int32_t first = m_first;
    const int32_t last = m_last;
    const bool contiguous = m_shown > 0 && m_shown == last - first + 1;
    m_copy = RowCopy::kScattered;
    if (!contiguous) {
        return;
    }
    bool consecutive = true;
    for (int32_t x = first + 1; consecutive && x <= last; ++x) {
        consecutive = m_columns[x] == m_columns[x - 1] + 3;
    }
    if (consecutive) {
        m_copy = RowCopy::kConsecutive;
        return;
    }
    m_copy = RowCopy::kGathered;
    if (!(m_allowSimd && HaveSsse3())) {
        return;
    }
    bool halving = true;
    for (int32_t x = first + 1; halving && x <= last; ++x) {
        halving = m_columns[x] == m_columns[x - 1] + 6;
    }
    if (halving) {
        m_copy = RowCopy::kHalving;
        return;
    }
    m_copy = RowCopy::kGrouped;
    BuildGroups(first, last);
}

bool PictureMapper::PrepareColumns(const Letterbox& box, const SourcePicture& src,
                                   int32_t outWidth) {
    if (!EnsureTables(outWidth)) {
        return false;
    }
    BuildColumns(box, src.width);
    ChooseRowCopy();
    return true;
}

void PictureMapper::CopyRow(const SourcePicture& src, int32_t sy, size_t ahead,
                            uint8_t* dst) const {
    const int32_t W = m_tablesWidth;
    const size_t rowStart = size_t(sy) * size_t(src.width) * 3;
    const uint8_t* row = src.pixels + rowStart;
    if (m_copy == RowCopy::kScattered) {
        for (int32_t x = 0; x < W; ++x) {
            if (m_columns[x] == kBlack) {
                std::memset(dst + 3 * size_t(x), 0, 3);
            } else {
                SwapPixel(dst + 3 * size_t(x), row + m_columns[x]);
            }
        }
        return;
    }
    const int32_t first = m_first;
    const int32_t last = m_last;
    std::memset(dst, 0, 3 * size_t(first));
    std::memset(dst + 3 * size_t(last + 1), 0, 3 * size_t(W - last - 1));
    uint8_t* shownDst = dst + 3 * size_t(first);
    const size_t shown = size_t(m_shown);
    const size_t rowLimit = src.pixelBytes - rowStart;
    switch (m_copy) {
        case RowCopy::kConsecutive:
#ifdef QZ_HAVE_X86
            if (m_allowSimd && HaveSsse3()) {
                SwapRunSsse3(shownDst, row + m_columns[first], shown);
                return;
            }
#endif
            SwapRunPortable(shownDst, row + m_columns[first], shown);
            return;
#ifdef QZ_HAVE_X86
        case RowCopy::kHalving:
            HalveRunSsse3(shownDst, row + m_columns[first], shown, ahead);
            return;
        case RowCopy::kGrouped:
            GatherRowSsse3(shownDst, row, rowLimit, m_columns + first, shown, m_groupSource,
                           m_groupPixels, m_groupOrder, m_storeGroups, ahead);
            return;
#endif
        default:
            (void)ahead;
            GatherRowPortable(shownDst, row, rowLimit, m_columns + first, shown);
            return;
    }
}

Status PictureMapper::Render(const Letterbox& box, const SourcePicture& src,
                             const OutputPicture& out) {
    if (!IsWritable(out)) {
        return Status::kUnexpected;
    }
    if (out.width <= 0 || out.height <= 0 || src.width <= 0 || src.height <= 0 ||
        !HasAllPixels(src)) {
        if (out.size != 0) {
            std::memset(out.bytes, 0, out.size);
        }
        return Status::kOk;
    }
    if (!PrepareColumns(box, src, out.width)) {
        return Status::kOutOfMemory;
    }

    const size_t stride = out.stride;
    const size_t rowBytes = size_t(src.width) * 3;
    const size_t padding = stride - 3 * size_t(out.width);
    int32_t previousSy = -1;
    for (int32_t y = 0; y < out.height; ++y) {
        uint8_t* dst = out.bytes + size_t(y) * stride;
        const int32_t sy = TruncToInt32((y - box.yOffset) / box.scale);
        if (sy < 0 || sy >= src.height || m_shown == 0) {
            std::memset(dst, 0, stride);
            previousSy = -1;
            continue;
        }
        if (sy == previousSy) {
            std::memcpy(dst, dst - stride, stride);  // the padding is zero there too
            continue;
        }
        previousSy = sy;
        // A reduction skips source rows, which hides them from the hardware's stream detection.
        size_t ahead = 0;
        if (y + 1 < out.height) {
            const int32_t nextSy = TruncToInt32((y + 1 - box.yOffset) / box.scale);
            if (nextSy > sy + 1 && nextSy < src.height) {
                ahead = size_t(nextSy - sy) * rowBytes;
            }
        }
        CopyRow(src, sy, ahead, dst);
        std::memset(dst + 3 * size_t(out.width), 0, padding);
    }
    const size_t rows = stride * size_t(out.height);
    if (out.size > rows) {
        std::memset(out.bytes + rows, 0, out.size - rows);
    }
    return Status::kOk;
}

}  // namespace qz
