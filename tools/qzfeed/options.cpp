/*
 * Turns qzfeed's command-line words into an Options and holds the usage text. ParseOptions reads
 * the source word and its operand first, because which options are allowed depends on the source,
 * then walks the remaining words and ends with a check of the picture size against the frame
 * section. The small parsers it calls write their result only once the whole word has been
 * accepted, so a refused value leaves the earlier one in place. Failures come back as false with
 * one line of text, which Main prints before it exits with code 2.
 */
#include "tools/qzfeed/options.h"

#include <cstdio>
#include <cstdlib>

#include "include/qz_frame_layout.h"

namespace qzfeed {

// The defaults and ranges quoted here are typed by hand: the defaults live in Options and the
// ranges in ParseOptions, so a change there needs one here too. The header's extern declaration
// gives this const array external linkage; without it main.cpp could not link to it.
const char kUsage[] =
    "usage: qzfeed SOURCE [options]    feeds the Lingavox Subtitles camera\n"
    "sources:\n"
    "  image FILE          a PNG, JPEG or BMP picture, at its own size, until stopped\n"
    "  text \"LINE\"         a subtitle line over the background, until stopped\n"
    "  text -              lines from standard input, each replacing the one before\n"
    "  srt FILE            a SubRip subtitle file, played with its own timing\n"
    "  raw WxH [rgb24|bgr24]  packed top-down frames from standard input (default bgr24),\n"
    "                      e.g. from ffmpeg ... -f rawvideo -pix_fmt bgr24 -\n"
    "  pattern             a test card with a moving bar and a frame counter\n"
    "options:\n"
    "  --size WxH          picture size of text, srt and pattern (default 1280x720)\n"
    "  --rate FPS          frames per second, 0.1 to 120 (default 15)\n"
    "  --once              write one frame and exit\n"
    "  --duration S        stop after S seconds\n"
    "  --background B      text, srt: #RRGGBB, 'card' (the test card) or an image file\n"
    "                      (default #000000)\n"
    "  --timeout MS        longest wait for the camera's mutex (default 2000)\n"
    "  --quiet             no status line\n"
    "  --age-code          draw the time into each frame's bottom rows, for `qzcam check`\n"
    "                      to tell how old the pictures are (pictures from 256x96)\n"
    "Stops on Ctrl+C or at the end of its input.\n";

namespace {

bool ParseDouble(const std::string& text, double min, double max, double* out) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // A stop before the terminator means trailing characters, so "15fps" is refused. The range
    // test is written as a negated "inside" because NaN, which strtod accepts, fails both
    // comparisons and is refused too.
    if (text.empty() || *end != '\0' || !(value >= min && value <= max)) return false;
    *out = value;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Tries the word "card", then a colour, then takes what is left as a picture path. The path is not
// opened here; FeedDrawn loads it and reports a failure.
bool ParseBackground(const std::string& text, Background* out) {
    if (text == "card") {
        out->kind = Background::kCard;
        return true;
    }
    if (text.size() == 7 && text[0] == '#') {
        int v[6];
        for (int i = 0; i < 6; ++i) {
            // The +1 skips the '#'. "#ff8000" gives 15, 15, 8, 0, 0, 0, hence red 15*16+15 = 255,
            // green 8*16+0 = 128 and blue 0.
            v[i] = HexDigit(text[size_t(i) + 1]);
            if (v[i] < 0) return false;
        }
        out->kind = Background::kColour;
        out->red = uint8_t(v[0] * 16 + v[1]);
        out->green = uint8_t(v[2] * 16 + v[3]);
        out->blue = uint8_t(v[4] * 16 + v[5]);
        return true;
    }
    // A malformed colour such as "#12345" is reported as a bad value instead of being looked up as
    // a file name.
    if (text.empty() || text[0] == '#') return false;
    out->kind = Background::kImage;
    out->path = text;
    return true;
}

}  // namespace

bool ParseSize(const std::string& text, int32_t* width, int32_t* height) {
    unsigned w = 0, h = 0;
    char tail = 0;
    // Five digits at most keep each number far from overflow. The extra %c catches a tail:
    // "1280x720p" converts three items, not two, and is refused.
    if (std::sscanf(text.c_str(), "%5ux%5u%c", &w, &h, &tail) != 2) return false;
    if (w < 1 || h < 1 || w > 65535 || h > 65535) return false;
    // sscanf skips blanks before a number and takes a sign, so " 1280x720" and "+5x5" get this
    // far; the character check refuses them.
    if (text.find_first_not_of("0123456789x") != std::string::npos) return false;
    *width = int32_t(w);
    *height = int32_t(h);
    return true;
}

bool FitsSection(int32_t width, int32_t height, std::string* error) {
    // Widened before multiplying, since 65535 x 65535 does not fit an int32_t. A negative side
    // turns into a huge unsigned number here, so the sign tests below are needed beside the limit.
    const uint64_t pixels = uint64_t(uint32_t(width)) * uint32_t(height);
    if (width >= 0 && height >= 0 && pixels <= QZ_MAX_PIXELS) return true;
    *error = std::to_string(width) + "x" + std::to_string(height) + " (" + std::to_string(pixels) +
             " pixels) is larger than the camera's frame section holds: " + "at most " +
             std::to_string(QZ_MAX_PIXELS) + " pixels (" + std::to_string(QZ_CAPACITY) +
             " bytes), e.g. 2560x1440";
    return false;
}

// On false, `o` may already hold some of the parsed values, so the caller should drop it. An
// option given twice keeps its last value.
bool ParseOptions(const std::vector<std::string>& args, Options* o, std::string* error) {
    if (args.empty()) {
        *error = "no source given";
        return false;
    }
    size_t i = 0;
    const std::string& source = args[i++];
    // Takes the source's operand and moves `i` past it. A longer word starting with "--" counts as
    // a forgotten operand, so "text --once" is an error, while the "-" of "text -" passes. The
    // pointer refers into `args`.
    auto operand = [&](const char* what) -> const std::string* {
        if (i >= args.size() || (args[i].size() > 2 && args[i].compare(0, 2, "--") == 0)) {
            *error = source + " needs " + what;
            return nullptr;
        }
        return &args[i++];
    };
    bool sizeGiven = false;
    if (source == "image" || source == "srt") {
        const std::string* path = operand("a file");
        if (path == nullptr) return false;
        o->source = source == "image" ? Source::kImage : Source::kSrt;
        o->path = *path;
    } else if (source == "text") {
        const std::string* line = operand("a line, or - for standard input");
        if (line == nullptr) return false;
        o->source = Source::kText;
        o->textFromStdin = *line == "-";
        if (!o->textFromStdin) o->text = *line;
    } else if (source == "raw") {
        const std::string* size = operand("a frame size WxH");
        if (size == nullptr) return false;
        if (!ParseSize(*size, &o->width, &o->height)) {
            *error = "raw: '" + *size + "' is not a frame size WxH";
            return false;
        }
        sizeGiven = true;
        o->source = Source::kRaw;
        // The byte order is optional and recognised only right after the size; further on, the
        // loop below refuses it as an unexpected argument.
        if (i < args.size() && (args[i] == "rgb24" || args[i] == "bgr24")) {
            o->rawBytes = args[i++] == "rgb24" ? ByteOrder::kRgb : ByteOrder::kBgr;
        }
    } else if (source == "pattern") {
        o->source = Source::kPattern;
    } else {
        *error = "unknown source '" + source + "'";
        return false;
    }
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        // Looked up ahead for whichever option may want it; the branches that use it step `i` once
        // more so that it isn't read as an option itself.
        const std::string value = hasValue ? args[i + 1] : std::string();
        if (a == "--once") {
            o->once = true;
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "--age-code") {
            o->ageCode = true;
        } else if (!hasValue && (a == "--size" || a == "--rate" || a == "--duration" ||
                                 a == "--background" || a == "--timeout")) {
            *error = a + " needs a value";
            return false;
        } else if (a == "--size") {
            if (o->source == Source::kRaw || o->source == Source::kImage) {
                *error = "--size is for text, srt and pattern; " + source +
                         " frames keep their own size";
                return false;
            }
            if (!ParseSize(value, &o->width, &o->height)) {
                *error = "--size: '" + value + "' is not a size WxH";
                return false;
            }
            sizeGiven = true;
            ++i;
        } else if (a == "--rate") {
            if (!ParseDouble(value, 0.1, 120, &o->rate)) {
                *error = "--rate: '" + value + "' is not a rate from 0.1 to 120";
                return false;
            }
            ++i;
        } else if (a == "--duration") {
            // Zero is below the minimum because a durationS of 0 means no time limit to the feed.
            if (!ParseDouble(value, 0.001, 1e7, &o->durationS)) {
                *error = "--duration: '" + value + "' is not a number of seconds";
                return false;
            }
            ++i;
        } else if (a == "--timeout") {
            double ms = 0;
            if (!ParseDouble(value, 0, 600000, &ms)) {
                *error = "--timeout: '" + value + "' is not a number of milliseconds";
                return false;
            }
            // Drops any fraction, so 1.9 becomes 1; the upper bound of 600000 keeps the conversion
            // in range.
            o->timeoutMs = uint32_t(ms);
            ++i;
        } else if (a == "--background") {
            if (o->source != Source::kText && o->source != Source::kSrt) {
                *error = "--background is for text and srt";
                return false;
            }
            if (!ParseBackground(value, &o->background)) {
                *error = "--background: '" + value + "' is not #RRGGBB, card or an image file";
                return false;
            }
            ++i;
        } else {
            *error = "unexpected argument '" + a + "'";
            return false;
        }
    }
    // Runs after the loop so that it sees the final size, the default 1280x720 included. An image
    // brings its own size, unknown until the file is loaded, so it is not checked here.
    if (sizeGiven || o->source != Source::kImage) return FitsSection(o->width, o->height, error);
    return true;
}

}  // namespace qzfeed
