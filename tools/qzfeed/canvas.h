// The pictures qzfeed draws with GDI: a background (a colour, a picture or the test card), a
// subtitle line over it, the test card's moving bar and frame counter. Drawn into a bottom-up
// 24-bit DIB and handed out in the frame section's order. One thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tools/qzfeed/options.h"
#include "tools/qzfeed/wic_image.h"
#include "win32/owners.h"

namespace qzfeed {

// Owners of the GDI objects the canvas makes: a pen, a brush, a font or a bitmap (DeleteObject),
// the memory device context (DeleteDC), and an object selected into that context (the one it
// replaced is selected back).
template <class H>
struct GdiObjectTraits {
    using Type = H;
    static void Close(H object) noexcept { DeleteObject(object); }
};
template <class H>
using GdiObject = qz::UniqueResource<GdiObjectTraits<H>>;

struct MemoryDcTraits {
    using Type = HDC;
    static void Close(HDC dc) noexcept { DeleteDC(dc); }
};
using MemoryDc = qz::UniqueResource<MemoryDcTraits>;

class Selection {
  public:
    Selection() noexcept = default;
    Selection(HDC dc, HGDIOBJ object) noexcept : m_dc(dc), m_old(SelectObject(dc, object)) {}
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;
    ~Selection() {
        if (m_dc != nullptr && m_old != nullptr) SelectObject(m_dc, m_old);
    }

  private:
    HDC m_dc = nullptr;
    HGDIOBJ m_old = nullptr;
};

class Canvas {
  public:
    Canvas() = default;
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    bool Create(int32_t width, int32_t height);

    void FillColour(uint8_t red, uint8_t green, uint8_t blue);
    // The picture scaled uniformly to fit, centred, black around it.
    void DrawPicture(const Picture& picture);
    // Colour bars, a grey ramp, a grid and a centre circle; with `moving`, a bar that crosses the
    // picture once every two seconds and the frame number and time in the top left corner.
    void DrawTestCard(bool moving, uint64_t frame, int64_t elapsedMs);
    // One or more lines (UTF-8, '\n' between them), white with a black outline, centred in the
    // lower part of the picture on a dark band. Nothing for an empty text.
    void DrawSubtitle(const std::string& text);

    // The picture as red, green, blue bytes, bottom row first, rows packed.
    void CopyOut(uint8_t* stored) const;

  private:
    void Fill(RECT r, COLORREF colour);
    void Text(const wchar_t* text, HFONT font, COLORREF colour, RECT r, UINT format);

    // Declared in the order they are released backwards: the bitmap is selected out of the
    // context, the context deleted, then the fonts and the bitmap.
    GdiObject<HBITMAP> m_bitmap;
    GdiObject<HFONT> m_titleFont, m_subtitleFont, m_smallFont;
    MemoryDc m_dc;
    std::optional<Selection> m_bitmapSelection;
    const uint8_t* m_bits = nullptr;  // the DIB's pixels, owned by m_bitmap
    int m_width = 0, m_height = 0, m_stride = 0;
};

}  // namespace qzfeed
