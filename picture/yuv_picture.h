// Letterboxing of a frame straight into the YUV layouts that Media Foundation pipelines take:
// NV12 (a Y plane, then one plane of interleaved U, V at half width and half height) and YUY2
// (Y0 U Y1 V per two pixels). One pass from the stored frame, no intermediate RGB picture.
// Platform-free.
//
// The geometry is the RGB24 mapper's (qz::Letterbox, the same column and row mapping), and the
// picture is oriented as the DirectShow camera shows it: that camera's RGB24 sample is a
// bottom-up DIB, so the frame's stored row 0 is the bottom of the picture; these layouts are
// top-down, so output row 0 shows the letterboxed picture's top row, which is stored row
// (height - 1) of the RGB24 mapping. Colours: BT.601, limited range (Y 16..235, U and V
// 16..240), in 8-bit integers:
//   Y = (66 R + 129 G + 25 B + 0x1080) >> 8
//   U = (-38 R - 74 G + 112 B + 0x8080) >> 8,  V = (112 R - 94 G - 18 B + 0x8080) >> 8
// A block's chroma is the exactly rounded mean of its pixels' chroma: the same formulas on the
// block's summed R, G, B with n x 0x8080 and a shift of 8 + log2(n) for its n pixels. Blocks
// are 2 x 2 (NV12) or 2 x 1 (YUY2), as libyuv averages them; at an odd width or height the
// last blocks hold the pixels that exist (2 or 1). An odd width's YUY2 row repeats the last
// pixel's Y for the missing second one. Borders are black (Y 16, U = V 128), and so is the
// padding of every row beyond the picture (Y 16 and UV 128 bytes in NV12; 16, 128, 16, ... in
// YUY2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "picture/letterbox.h"

namespace qz {

struct Nv12Picture {
    uint8_t* y;
    uint32_t yStride;  // bytes from one Y row to the next, at least width
    uint8_t* uv;
    uint32_t uvStride;  // bytes from one UV row to the next, at least width rounded up to even
    int32_t width;
    int32_t height;
};

struct Yuy2Picture {
    uint8_t* bytes;
    uint32_t stride;  // at least 2 x width rounded up to even
    int32_t width;
    int32_t height;
};

// Positive sizes and strides that hold a row; a null plane is not writable. The planes must
// hold height rows of yStride (or stride) bytes and (height + 1) / 2 rows of uvStride bytes:
// the caller sizes them from the same geometry.
bool IsWritable(const Nv12Picture& out);
bool IsWritable(const Yuy2Picture& out);

// Whole-picture black in each layout (Y 16, U = V 128); nothing for an unwritable picture.
void FillBlack(const Nv12Picture& out);
void FillBlack(const Yuy2Picture& out);

// The mapping exactly as defined: the literal RGB24 mapping, then the conversion, pixel by
// pixel. The reference for tests and benchmarks.
Status MapNv12Literal(const Letterbox& box, const SourcePicture& src, const Nv12Picture& out);
Status MapYuy2Literal(const Letterbox& box, const SourcePicture& src, const Yuy2Picture& out);

// Produces the same bytes as the literal mappings, fast. Tables are reallocated only when the
// output width changes. One thread at a time (one stream's worker).
// The vector code a mapper may use: the widest the processor runs (AVX2, else SSSE3), at most
// SSSE3, or none. Every choice gives the same bytes; the tests run each.
enum class YuvVectors { kWidest, kSsse3, kNone };

class YuvMapper {
  public:
    // allowSimd false keeps to the portable code (kNone), true takes kWidest.
    explicit YuvMapper(bool allowSimd = true);
    explicit YuvMapper(YuvVectors vectors);
    ~YuvMapper();
    YuvMapper(const YuvMapper&) = delete;
    YuvMapper& operator=(const YuvMapper&) = delete;

    // kUnexpected for an unwritable output (nothing written), kOutOfMemory when a table cannot
    // be allocated (nothing written), else kOk; every byte of the planes' rows is written.
    Status RenderNv12(const Letterbox& box, const SourcePicture& src, const Nv12Picture& out);
    Status RenderYuy2(const Letterbox& box, const SourcePicture& src, const Yuy2Picture& out);

  private:
    struct Tables;
    Status Prepare(const Letterbox& box, const SourcePicture& src, int32_t width, bool* ready);

    YuvVectors m_vectors;
    std::unique_ptr<Tables> m_tables;
};

}  // namespace qz
