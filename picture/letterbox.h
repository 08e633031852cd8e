// Letterboxing of a frame into the output picture: the geometry, the defined per-pixel mapping
// and the production used for every sample. Platform-free.
//
// The mapping: output pixel (x, y) shows source pixel
//   sx = TruncToInt32((x - xOffset) / scale), sy = TruncToInt32((y - yOffset) / scale)
// with its bytes 0 and 2 exchanged (the frame holds red, green, blue; RGB24 output stores blue,
// green, red), and black where (sx, sy) lies outside the frame. Rows keep their memory order and
// row padding is zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qz {

enum class Status {
    kOk,
    kPointer,      // a required out-pointer is null
    kUnexpected,   // a geometry that cannot be produced
    kOutOfMemory,  // the column table could not be allocated
};

// Truncation toward zero. A quotient that is not a number or lies outside the 32-bit range
// gives INT32_MIN, as the x86 conversion instruction does, so such positions count as black.
int32_t TruncToInt32(double value);

struct Letterbox {
    double scale;
    double xOffset;
    double yOffset;
};

// Uniform scale and centring offsets of a srcWidth x srcHeight frame in an outWidth x
// outHeight picture. kUnexpected when the scale is below 0.0001, which covers non-positive
// output sizes, negative source sizes and sources more than 10000 times the output. A zero
// source extent is fine: it gives an infinite scale and an all-black picture.
Status ComputeLetterbox(int32_t outWidth, int32_t outHeight, int32_t srcWidth, int32_t srcHeight,
                        double* scale, double* xOffset, double* yOffset);

// The frame as the reader hands it out: packed rows of 3 x width bytes.
struct SourcePicture {
    const uint8_t* pixels;
    uint32_t pixelBytes;  // bytes that exist behind pixels
    int32_t width;
    int32_t height;
};

// The sample buffer and the connection's geometry.
struct OutputPicture {
    uint8_t* bytes;
    size_t size;  // bytes to produce (the image size); the buffer holds at least these
    int32_t width;
    int32_t height;
    uint32_t stride;
};

// Output geometry that can be written without leaving the buffer: positive sizes, a stride of
// at least 3 x width and stride x height within size.
bool IsWritable(const OutputPicture& out);

// A frame whose announced pixels all exist behind its pointer. Frames that announce more
// (a broken writer) are shown black rather than read past their bytes.
bool HasAllPixels(const SourcePicture& src);

// The mapping exactly as defined, one division per pixel, after zeroing the whole image. The
// reference for tests and benchmarks; kUnexpected for an unwritable output.
Status MapPictureLiteral(const Letterbox& box, const SourcePicture& src, const OutputPicture& out);

// Produces the same bytes as MapPictureLiteral, at close to memory speed: a column table
// computed once per sample with the same formula, then per row a byte-swapping copy when the
// shown columns are consecutive source columns (scale 1), a fixed shuffle when they are every
// second one (a 4K frame in 1080 lines), a shuffle per group of columns otherwise; output rows
// that show the same source row as the row before are copied from it. Every one of out.size
// bytes is written. The tables are reallocated only when the output width changes.
// One thread at a time (the pin's streaming thread).
class PictureMapper {
  public:
    // allowSimd false keeps to the portable code (machines without SSSE3; tests run both).
    explicit PictureMapper(bool allowSimd = true) : m_allowSimd(allowSimd) {}
    PictureMapper(const PictureMapper&) = delete;
    PictureMapper& operator=(const PictureMapper&) = delete;

    // kUnexpected for an unwritable output (nothing written), kOutOfMemory when the column
    // table cannot be allocated (nothing written), else kOk.
    Status Render(const Letterbox& box, const SourcePicture& src, const OutputPicture& out);

    // The row production on its own, for the front ends that convert each row further (the
    // YUV mappers). PrepareColumns builds the column tables of an outWidth-wide picture of a
    // frame whose pixels all exist (HasAllPixels, positive sizes) and chooses the row copy;
    // false when the tables cannot be allocated. Then CopyRow writes the 3 x outWidth bytes
    // of one output row that shows source row sy (0 <= sy < src.height), borders black;
    // `ahead`: the byte distance to the source row that the next call reads (0: no hint).
    bool PrepareColumns(const Letterbox& box, const SourcePicture& src, int32_t outWidth);
    bool ShowsAnyColumn() const { return m_shown > 0; }
    // True when every output column shows the next source column (scale 1, the frame as wide
    // as the picture): a row is then the source row's bytes from *offset on, channels
    // exchanged.
    bool ShowsWholeRuns(uint32_t* offset) const {
        *offset = m_shown > 0 ? m_columns[0] : 0;
        return m_copy == RowCopy::kConsecutive && m_first == 0 && m_last == m_tablesWidth - 1;
    }
    void CopyRow(const SourcePicture& src, int32_t sy, size_t ahead, uint8_t* dst) const;

  private:
    // How a row's shown columns are moved, chosen once per sample from the column table.
    enum class RowCopy {
        kScattered,    // shown columns do not form one range (checked, never seen)
        kConsecutive,  // consecutive source columns (scale 1): a byte-swapping copy
        kHalving,      // every second source column: a fixed shuffle
        kGrouped,      // a shuffle per group of columns
        kGathered,     // one column at a time (the portable code for the last two)
    };

    bool EnsureTables(int32_t width);
    void BuildColumns(const Letterbox& box, int32_t srcWidth);
    void ChooseRowCopy();
    void BuildGroups(int32_t first, int32_t last);

    // One block, owned, reallocated only when the output width changes. Per output column the
    // source byte offset; per group of up to 5 shown columns whose source bytes lie within 16,
    // the first source offset, the number of columns and a 16-byte shuffle order.
    bool m_allowSimd;
    std::unique_ptr<uint8_t[]> m_tables;
    int32_t m_tablesWidth = 0;
    uint32_t* m_columns = nullptr;
    uint32_t* m_groupSource = nullptr;
    uint8_t* m_groupPixels = nullptr;
    uint8_t* m_groupOrder = nullptr;
    size_t m_groups = 0;       // groups of the current sample
    size_t m_storeGroups = 0;  // leading groups whose 16-byte store stays within the shown run
    // The shown columns of the current sample: the first and last (-1 when none), their count.
    int32_t m_first = -1;
    int32_t m_last = -1;
    int32_t m_shown = 0;
    RowCopy m_copy = RowCopy::kScattered;
};

}  // namespace qz
