// qzfeed's command line. Platform-free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qzfeed/pixels.h"

namespace qzfeed {

enum class Source { kImage, kText, kSrt, kRaw, kPattern };

struct Background {
    enum Kind { kColour, kCard, kImage } kind = kColour;
    uint8_t red = 0, green = 0, blue = 0;  // kColour
    std::string path;                      // kImage
};

struct Options {
    Source source = Source::kPattern;
    std::string path;            // image, srt: the file
    std::string text;            // text: the line
    bool textFromStdin = false;  // text -: lines from standard input
    int32_t width = 1280;        // drawn sources (text, srt, pattern) and raw
    int32_t height = 720;
    ByteOrder rawBytes = ByteOrder::kBgr;  // raw: what a pixel's three bytes are
    double rate = 15;                      // frames per second
    bool once = false;                     // one frame, then exit
    double durationS = 0;       // stop after this long; 0: at the end of the source or never
    uint32_t timeoutMs = 2000;  // longest wait for the camera's mutex per frame
    Background background;      // text, srt
    bool quiet = false;         // no status line
    bool ageCode = false;       // draw the age code (tools/qzfeed/age_code.h) into each frame
};

// The usage text, for --help and after a usage error.
extern const char kUsage[];

// Parses argv[1..]. On failure answers false with one line in `error` (without "qzfeed: ").
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// "WxH" with both in 1..65535; anything else is refused.
bool ParseSize(const std::string& text, int32_t* width, int32_t* height);

// The largest frame the section holds, in pixels; a check of a width x height picture against it
// that names the limit in `error`.
bool FitsSection(int32_t width, int32_t height, std::string* error);

}  // namespace qzfeed
