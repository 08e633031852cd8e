/*
 * Draws a frame with GDI into a 24-bit bitmap held in memory, from which CopyOut hands the pixels
 * to ToStored. Create has to succeed first, since the drawing uses its device context, size and
 * fonts. A solid colour, a picture or the test card covers the whole canvas, while a subtitle is
 * painted over what is already there and so has to come after them. GDI may batch its calls, so
 * GdiFlush has to run between drawing and CopyOut, which reads the bitmap's memory directly.
 */
#include "tools/qzfeed/canvas.h"

#include <algorithm>
#include <cwchar>

#include "tools/qzfeed/pixels.h"

namespace qzfeed {

namespace {

// The negative height asks for the size of the characters without the internal leading. Greyscale
// smoothing keeps ClearType's coloured fringes out of the picture. The caller owns the font.
HFONT Font(int height, int weight) {
    return CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, L"Arial");
}

}  // namespace

bool Canvas::Create(int32_t width, int32_t height) {
    m_width = width;
    m_height = height;
    // DIB rows are padded to a multiple of four bytes: a width of 1918 gives 5754 bytes of pixels
    // and a stride of 5756.
    m_stride = (width * 3 + 3) & ~3;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // positive: bottom-up, the frame section's row order
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    m_dc.reset(CreateCompatibleDC(nullptr));
    if (!m_dc) return false;
    void* bits = nullptr;
    m_bitmap.reset(CreateDIBSection(m_dc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!m_bitmap || !bits) return false;
    // This memory belongs to the bitmap, so the pointer is good only as long as m_bitmap lives.
    m_bits = static_cast<const uint8_t*>(bits);
    m_bitmapSelection.emplace(m_dc.get(), m_bitmap.get());
    // Text is sized by the height or by 9/16 of the width, whichever is smaller, so a portrait
    // canvas gets letters that suit its width: 1280x720 gives 720, 720x1280 gives 405. The + 1
    // below keeps a tiny canvas from asking for height 0, which means GDI's default size.
    const int base = height < width * 9 / 16 ? height : width * 9 / 16;
    m_titleFont.reset(Font(base / 16 + 1, FW_BOLD));
    m_subtitleFont.reset(Font(base / 15 + 1, FW_SEMIBOLD));
    m_smallFont.reset(Font(base / 30 + 1, FW_NORMAL));
    return m_titleFont && m_subtitleFont && m_smallFont;
}

// FillRect leaves out the right and bottom edges, so rectangles that share an edge neither overlap
// nor leave a gap.
void Canvas::Fill(RECT r, COLORREF colour) {
    const GdiObject<HBRUSH> brush(CreateSolidBrush(colour));
    FillRect(m_dc.get(), &r, brush.get());
}

void Canvas::Text(const wchar_t* text, HFONT font, COLORREF colour, RECT r, UINT format) {
    const Selection selected(m_dc.get(), font);
    SetBkMode(m_dc.get(), TRANSPARENT);
    SetTextColor(m_dc.get(), colour);
    DrawTextW(m_dc.get(), text, -1, &r, format | DT_NOPREFIX);
}

void Canvas::FillColour(uint8_t red, uint8_t green, uint8_t blue) {
    Fill({0, 0, m_width, m_height}, RGB(red, green, blue));
    GdiFlush();
}

void Canvas::DrawPicture(const Picture& picture) {
    Fill({0, 0, m_width, m_height}, RGB(0, 0, 0));
    if (picture.width <= 0 || picture.height <= 0) return;
    // Scale so that it fits both ways.
    int w = m_width, h = int(int64_t(m_width) * picture.height / picture.width);
    // Full width was tried first; when that is too tall, the height rules. An 800x600 picture on
    // 1280x720 would be 960 high, so it becomes 960x720 with 160 black columns on each side.
    if (h > m_height) {
        h = m_height;
        w = int(int64_t(m_height) * picture.width / picture.height);
    }
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = picture.width;
    info.bmiHeader.biHeight = -picture.height;  // the picture's rows are top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    // A DIB's rows are padded to four bytes; the picture's are packed, so pass a padded copy.
    const int stride = (picture.width * 3 + 3) & ~3;
    std::string padded(size_t(stride) * size_t(picture.height), '\0');
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* row = picture.bgr.data() + size_t(y) * size_t(picture.width) * 3;
        std::copy(row, row + size_t(picture.width) * 3, padded.begin() + ptrdiff_t(y) * stride);
    }
    SetStretchBltMode(m_dc.get(), HALFTONE);
    // HALFTONE needs the brush origin set again after the mode is chosen, or the brush pattern can
    // be misaligned.
    SetBrushOrgEx(m_dc.get(), 0, 0, nullptr);
    StretchDIBits(m_dc.get(), (m_width - w) / 2, (m_height - h) / 2, w, h, 0, 0, picture.width,
                  picture.height, padded.data(), &info, DIB_RGB_COLORS, SRCCOPY);
    GdiFlush();
}

void Canvas::DrawTestCard(bool moving, uint64_t frame, int64_t elapsedMs) {
    const int w = m_width, h = m_height;
    static const COLORREF bars[] = {RGB(192, 192, 192), RGB(192, 192, 0), RGB(0, 192, 192),
                                    RGB(0, 192, 0),     RGB(192, 0, 192), RGB(192, 0, 0),
                                    RGB(0, 0, 192)};
    const int barBottom = h * 62 / 100;
    // Each edge is computed from the full width, so rounding never adds up: at 1280 the first
    // edges are 182 and 365, and the last is exactly 1280.
    for (int i = 0; i < 7; ++i) Fill({w * i / 7, 0, w * (i + 1) / 7, barBottom}, bars[i]);
    const int rampBottom = h * 72 / 100;
    for (int i = 0; i < 16; ++i) {
        const int v = i * 255 / 15;
        Fill({w * i / 16, barBottom, w * (i + 1) / 16, rampBottom}, RGB(v, v, v));
    }
    Fill({0, rampBottom, w, h}, RGB(24, 28, 40));

    {
        const GdiObject<HPEN> pen(CreatePen(PS_SOLID, 1, RGB(255, 255, 255)));
        const Selection selectedPen(m_dc.get(), pen.get());
        // On a canvas under 16 pixels wide the step is 0; x > 0 then skips the loop, which would
        // otherwise never end. The horizontal lines below do the same.
        for (int x = w / 16; x > 0 && x < w; x += w / 16) {
            MoveToEx(m_dc.get(), x, 0, nullptr);
            LineTo(m_dc.get(), x, barBottom);
        }
        for (int y = h / 9; y > 0 && y < barBottom; y += h / 9) {
            MoveToEx(m_dc.get(), 0, y, nullptr);
            LineTo(m_dc.get(), w, y);
        }
        const Selection hollow(m_dc.get(), GetStockObject(NULL_BRUSH));
        const int r = h / 4;
        Ellipse(m_dc.get(), w / 2 - r, barBottom / 2 - r, w / 2 + r, barBottom / 2 + r);
    }

    Fill({w / 2 - w / 4, barBottom / 2 - h / 16, w / 2 + w / 4, barBottom / 2 + h / 16},
         RGB(16, 16, 16));
    Text(L"Lingavox Subtitles", m_titleFont.get(), RGB(255, 255, 255),
         {0, barBottom / 2 - h / 16, w, barBottom / 2 + h / 16},
         DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    if (moving) {
        // A white bar across the ramp, left to right once every two seconds: motion shows at a
        // glance whether frames arrive.
        const int bar = w / 40 + 1;
        // The bar's left edge runs over w - bar, so the bar stays inside the picture: at 1280 it
        // is 33 wide and stands at 623 after one second.
        const int x = int((elapsedMs % 2000) * (w - bar) / 2000);
        Fill({x, barBottom, x + bar, rampBottom}, RGB(255, 255, 255));
        wchar_t text[96];
        const long long ms = elapsedMs;
        std::swprintf(text, 96, L"frame %06llu   %02lld:%02lld.%03lld",
                      static_cast<unsigned long long>(frame), ms / 60000, ms / 1000 % 60,
                      ms % 1000);
        Text(text, m_smallFont.get(), RGB(235, 235, 235), {w / 20, h / 20, w, h},
             DT_LEFT | DT_TOP | DT_SINGLELINE);
    }
    GdiFlush();
}

void Canvas::DrawSubtitle(const std::string& text) {
    if (text.empty()) return;
    const std::wstring line = Widen(text);
    const int w = m_width, h = m_height;
    // The band grows upwards with the number of lines.
    int lines = 1;
    for (char c : text) lines += c == '\n';
    const int lineHeight = h * 8 / 100 + 1;
    const int bottom = h * 92 / 100;
    const int top = bottom - lines * lineHeight - h / 50;
    // At height 720 one line gives a band from 590 to 662, and a second line raises its top to
    // 532.
    RECT band = {w / 12, top > 0 ? top : 0, w - w / 12, bottom};
    Fill(band, RGB(0, 0, 0));
    const UINT format = DT_CENTER | DT_WORDBREAK;
    // Measure the block to centre it vertically in the band.
    RECT measure = band;
    {
        const Selection selected(m_dc.get(), m_subtitleFont.get());
        // DT_CALCRECT only measures. Font and format have to match the drawing below, or the
        // wrapping and the height would differ.
        DrawTextW(m_dc.get(), line.c_str(), -1, &measure, format | DT_CALCRECT | DT_NOPREFIX);
    }
    const int offset = ((band.bottom - band.top) - (measure.bottom - measure.top)) / 2;
    RECT at = {band.left, band.top + (offset > 0 ? offset : 0), band.right, band.bottom};
    const int o = h / 360 + 1;
    // Eight black copies around the text's place make its outline; o is at least 1, so the loops
    // advance. The coloured text has to come last, on top of them.
    for (int dy = -o; dy <= o; dy += o) {
        for (int dx = -o; dx <= o; dx += o) {
            if (dx == 0 && dy == 0) continue;
            RECT r = {at.left + dx, at.top + dy, at.right + dx, at.bottom + dy};
            Text(line.c_str(), m_subtitleFont.get(), RGB(0, 0, 0), r, format);
        }
    }
    Text(line.c_str(), m_subtitleFont.get(), RGB(255, 230, 90), at, format);
    GdiFlush();
}

void Canvas::CopyOut(uint8_t* stored) const {
    ToStored(m_bits, size_t(m_stride), m_width, m_height, ByteOrder::kBgr, RowOrder::kBottomUp,
             stored);
}

}  // namespace qzfeed
