// The pictures qzfeed draws with GDI: a background (a colour, a picture or the test card), a
// subtitle line over it, the test card's moving bar and frame counter. Drawn into a bottom-up
// 24-bit DIB and handed out in the frame section's order. One thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "tools/qzfeed/options.h"
#include "tools/qzfeed/wic_image.h"

namespace qzfeed {

class Canvas {
  public:
    Canvas() = default;
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    ~Canvas();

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

    HDC m_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_old = nullptr;
    HFONT m_titleFont = nullptr, m_subtitleFont = nullptr, m_smallFont = nullptr;
    const uint8_t* m_bits = nullptr;  // the DIB's pixels, owned by m_bitmap
    int m_width = 0, m_height = 0, m_stride = 0;
};

}  // namespace qzfeed
