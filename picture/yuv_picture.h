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
// 16..240); a pixel's chroma is the rounded mean of its 2 x 2 (NV12) or 2 x 1 (YUY2) block's
// chroma, as libyuv computes it. Borders are black: Y 16, U = V 128.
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

// Positive sizes and strides that hold a row; a null plane is not writable.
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
class YuvMapper {
  public:
    explicit YuvMapper(bool allowSimd = true);
    ~YuvMapper();
    YuvMapper(const YuvMapper&) = delete;
    YuvMapper& operator=(const YuvMapper&) = delete;

    // kUnexpected for an unwritable output (nothing written), kOutOfMemory when a table cannot
    // be allocated (nothing written), else kOk; every byte of the planes' rows is written.
    Status RenderNv12(const Letterbox& box, const SourcePicture& src, const Nv12Picture& out);
    Status RenderYuy2(const Letterbox& box, const SourcePicture& src, const Yuy2Picture& out);

  private:
    struct Tables;
    bool m_allowSimd;
    std::unique_ptr<Tables> m_tables;
};

}  // namespace qz
