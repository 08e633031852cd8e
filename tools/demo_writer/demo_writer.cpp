// qz_demo_writer: stands in for the companion application. It draws with GDI what the product is
// for, a subtitle line over a test card, and writes it into the frame channel about 15 times a
// second through the companion developers' header, as a companion application would; the
// subtitle changes every second.
//
//   qz_demo_writer [SECONDS [WIDTHxHEIGHT]]     defaults: 12 seconds, 1280x720
//
// Prints one line at the start and one at the end.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>

#include "include/qz_writer.h"

namespace {

constexpr DWORD kFrameIntervalMs = 66;

// A short film's subtitles, one a second.
constexpr const wchar_t* kLines[] = {
    L"Where were you last night?",
    L"I waited at the station until the last train.",
    L"The lights went out all over the city.",
    L"\u2014 Then we walk. It is not far.",
    L"Do you still have the letter?",
    L"Read it to me, slowly this time.",
    L"\u00ab Le train part \u00e0 minuit. \u00bb",
    L"We have less than an hour.",
};
constexpr int kLineCount = int(sizeof kLines / sizeof kLines[0]);

class Gdi {
  public:
    ~Gdi() {
        if (m_dc) {
            if (m_old) SelectObject(m_dc, m_old);
            DeleteDC(m_dc);
        }
        if (m_bitmap) DeleteObject(m_bitmap);
        if (m_titleFont) DeleteObject(m_titleFont);
        if (m_subtitleFont) DeleteObject(m_subtitleFont);
        if (m_smallFont) DeleteObject(m_smallFont);
    }

    // A bottom-up 24-bit DIB: its rows are in the channel's stored order, bottom row first.
    bool Create(int width, int height) {
        m_width = width;
        m_height = height;
        m_stride = (width * 3 + 3) & ~3;
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        m_dc = CreateCompatibleDC(nullptr);
        if (!m_dc) return false;
        void* bits = nullptr;
        m_bitmap = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!m_bitmap || !bits) return false;
        m_bits = static_cast<const uint8_t*>(bits);
        m_old = SelectObject(m_dc, m_bitmap);
        m_titleFont = Font(height / 16, FW_BOLD);
        m_subtitleFont = Font(height / 19, FW_SEMIBOLD);
        m_smallFont = Font(height / 30, FW_NORMAL);
        return m_titleFont && m_subtitleFont && m_smallFont;
    }

    void Draw(int frame, ULONGLONG elapsedMs) {
        DrawTestCard();
        wchar_t text[96];
        std::swprintf(text, 96, L"frame %05d   %02llu:%02llu.%03llu", frame, elapsedMs / 60000,
                      elapsedMs / 1000 % 60, elapsedMs % 1000);
        Text(text, m_smallFont, RGB(235, 235, 235),
             {m_width / 20, m_height / 20, m_width, m_height}, DT_LEFT | DT_TOP | DT_SINGLELINE);
        DrawSubtitle(kLines[(elapsedMs / 1000) % kLineCount]);
        GdiFlush();
    }

    // The DIB's blue, green, red bytes as the channel's packed red, green, blue.
    void CopyOut(uint8_t* rgb) const {
        for (int y = 0; y < m_height; ++y) {
            const uint8_t* src = m_bits + size_t(y) * size_t(m_stride);
            for (int x = 0; x < m_width; ++x, src += 3, rgb += 3) {
                rgb[0] = src[2];
                rgb[1] = src[1];
                rgb[2] = src[0];
            }
        }
    }

  private:
    static HFONT Font(int height, int weight) {
        return CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                           DEFAULT_PITCH | FF_SWISS, L"Arial");
    }

    void Fill(RECT r, COLORREF colour) {
        HBRUSH brush = CreateSolidBrush(colour);
        FillRect(m_dc, &r, brush);
        DeleteObject(brush);
    }

    void Text(const wchar_t* text, HFONT font, COLORREF colour, RECT r, UINT format) {
        HGDIOBJ old = SelectObject(m_dc, font);
        SetBkMode(m_dc, TRANSPARENT);
        SetTextColor(m_dc, colour);
        DrawTextW(m_dc, text, -1, &r, format | DT_NOPREFIX);
        SelectObject(m_dc, old);
    }

    // Colour bars, a grey ramp, a grid and a centre circle: a picture whose geometry shows at a
    // glance whether the camera scaled, centred and ordered it right.
    void DrawTestCard() {
        const int w = m_width, h = m_height;
        static const COLORREF bars[] = {RGB(192, 192, 192), RGB(192, 192, 0), RGB(0, 192, 192),
                                        RGB(0, 192, 0),     RGB(192, 0, 192), RGB(192, 0, 0),
                                        RGB(0, 0, 192)};
        const int barBottom = h * 62 / 100;
        for (int i = 0; i < 7; ++i) Fill({w * i / 7, 0, w * (i + 1) / 7, barBottom}, bars[i]);
        const int rampBottom = h * 72 / 100;
        for (int i = 0; i < 16; ++i) {
            const int v = i * 255 / 15;
            Fill({w * i / 16, barBottom, w * (i + 1) / 16, rampBottom}, RGB(v, v, v));
        }
        Fill({0, rampBottom, w, h}, RGB(24, 28, 40));

        HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
        HGDIOBJ oldPen = SelectObject(m_dc, pen);
        for (int x = w / 16; x < w; x += w / 16) {
            MoveToEx(m_dc, x, 0, nullptr);
            LineTo(m_dc, x, barBottom);
        }
        for (int y = h / 9; y < barBottom; y += h / 9) {
            MoveToEx(m_dc, 0, y, nullptr);
            LineTo(m_dc, w, y);
        }
        HGDIOBJ oldBrush = SelectObject(m_dc, GetStockObject(NULL_BRUSH));
        const int r = h / 4;
        Ellipse(m_dc, w / 2 - r, barBottom / 2 - r, w / 2 + r, barBottom / 2 + r);
        SelectObject(m_dc, oldBrush);
        SelectObject(m_dc, oldPen);
        DeleteObject(pen);

        Fill({w / 2 - w / 4, barBottom / 2 - h / 16, w / 2 + w / 4, barBottom / 2 + h / 16},
             RGB(16, 16, 16));
        Text(L"Lingavox Subtitles", m_titleFont, RGB(255, 255, 255),
             {0, barBottom / 2 - h / 16, w, barBottom / 2 + h / 16},
             DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }

    // White text with a black outline on a dark band, as subtitles are shown.
    void DrawSubtitle(const wchar_t* line) {
        const int w = m_width, h = m_height;
        RECT band = {w / 12, h * 78 / 100, w - w / 12, h * 92 / 100};
        Fill(band, RGB(0, 0, 0));
        const int o = h / 360 + 1;
        for (int dy = -o; dy <= o; dy += o) {
            for (int dx = -o; dx <= o; dx += o) {
                if (dx == 0 && dy == 0) continue;
                RECT r = {band.left + dx, band.top + dy, band.right + dx, band.bottom + dy};
                Text(line, m_subtitleFont, RGB(0, 0, 0), r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            }
        }
        Text(line, m_subtitleFont, RGB(255, 230, 90), band, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }

    HDC m_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_old = nullptr;
    HFONT m_titleFont = nullptr, m_subtitleFont = nullptr, m_smallFont = nullptr;
    const uint8_t* m_bits = nullptr;  // the DIB's pixels, owned by m_bitmap
    int m_width = 0, m_height = 0, m_stride = 0;
};

}  // namespace

int main(int argc, char** argv) {
    long seconds = 12;
    int width = 1280, height = 720;
    if (argc > 1) seconds = std::strtol(argv[1], nullptr, 10);
    if (argc > 2 && std::sscanf(argv[2], "%dx%d", &width, &height) != 2) width = 0;
    if (argc > 3 || seconds < 1 || seconds > 3600 || width < 16 || height < 16 || width > 2560 ||
        height > 1440) {
        std::fprintf(stderr, "usage: qz_demo_writer [SECONDS [WIDTHxHEIGHT]]\n");
        return 2;
    }

    QZWriter channel;
    QZResult result = qz_writer_open(&channel);
    if (result != QZ_OK) {
        std::printf("qz_demo_writer: opening the channel failed: %s\n", qz_result_name(result));
        return 1;
    }
    // Closes the channel on every way out.
    struct Closer {
        QZWriter* writer;
        ~Closer() { qz_writer_close(writer); }
    } closer{&channel};
    Gdi gdi;
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[size_t(width) * height * 3]);
    if (!rgb || !gdi.Create(width, height)) {
        std::printf("qz_demo_writer: setting up GDI failed\n");
        return 1;
    }
    std::printf("qz_demo_writer: writing %dx%d for %ld s\n", width, height, seconds);
    std::fflush(stdout);

    const ULONGLONG start = GetTickCount64();
    const ULONGLONG end = start + ULONGLONG(seconds) * 1000;
    int frame = 0;
    for (ULONGLONG due = start; due < end; due += kFrameIntervalMs, ++frame) {
        const ULONGLONG now = GetTickCount64();
        gdi.Draw(frame, now - start);
        gdi.CopyOut(rgb.get());
        result = qz_writer_write(&channel, width, height, int64_t(now - start), rgb.get(),
                                 size_t(width) * size_t(height) * 3, 1000);
        // A camera that held the mutex for a whole second only costs this frame.
        if (result != QZ_OK && result != QZ_E_TIMEOUT) {
            std::printf("qz_demo_writer: writing a frame failed: %s\n", qz_result_name(result));
            return 1;
        }
        const ULONGLONG after = GetTickCount64();
        if (due + kFrameIntervalMs > after) Sleep(DWORD(due + kFrameIntervalMs - after));
    }
    std::printf("qz_demo_writer: wrote %d frames\n", frame);
    return 0;
}
