/*
 * Turns subtitle text into a sorted list of cues and finds the one to show at a given time.
 * ParseSrt cuts the file into line views and walks them with one index: cue number, time line,
 * then text until a blank line or the next cue. The time readers share a cursor that moves past
 * what they accept. The first problem ends the parse with a line number and a message. CueAt
 * relies on the sort by start time done at the end of ParseSrt.
 */
#include "tools/qzfeed/srt.h"

#include <algorithm>

namespace qzfeed {

namespace {

// Decodes each sequence and checks its value too, so overlong forms, surrogates and codes past
// U+10FFFF fail. The bytes C0 80, for instance, have a valid shape but decode to 0, below the
// two-byte minimum of 0x80.
bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = uint8_t(s[i]);
        size_t extra = 0;
        uint32_t min = 0, code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, code = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, code = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, code = c & 0x07u;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so a sequence cut off by the end of the
        // line is refused before it is read.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto d = uint8_t(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3Fu);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Accepts one to nine digits with blanks around them. The value is not used, so cue numbers may
// repeat or skip.
bool IsCueNumber(std::string_view s) {
    s = Trim(s);
    if (s.empty() || s.size() > 9) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads `digits` decimal digits (or, with digits 0, one or more) at s[*at].
bool Number(std::string_view s, size_t* at, size_t digits, int64_t* out) {
    // With digits 0 at most six digits are taken, which keeps hours far from overflow once they
    // become milliseconds. A seventh digit makes the number fail instead of being left for the
    // next reader. On failure neither *at nor *out changes.
    size_t n = 0;
    int64_t value = 0;
    while (*at + n < s.size() && s[*at + n] >= '0' && s[*at + n] <= '9' &&
           (digits == 0 ? n < 6 : n < digits)) {
        value = value * 10 + (s[*at + n] - '0');
        ++n;
    }
    if (n == 0 || (digits != 0 && n != digits)) return false;
    if (digits == 0 && *at + n < s.size() && s[*at + n] >= '0' && s[*at + n] <= '9') return false;
    *at += n;
    *out = value;
    return true;
}

bool Expect(std::string_view s, size_t* at, char c) {
    if (*at >= s.size() || s[*at] != c) return false;
    ++*at;
    return true;
}

enum class TimeError { kNone, kShape, kRange };

// kRange is answered only once the whole time has the right shape, so callers can tell a mistyped
// time from a line that is no time at all. 01:02:03,500 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 500
// = 3723500.
TimeError Time(std::string_view s, size_t* at, int64_t* ms) {
    int64_t h = 0, m = 0, sec = 0, milli = 0;
    if (!Number(s, at, 0, &h) || !Expect(s, at, ':') || !Number(s, at, 2, &m) ||
        !Expect(s, at, ':') || !Number(s, at, 2, &sec)) {
        return TimeError::kShape;
    }
    if (*at >= s.size() || (s[*at] != ',' && s[*at] != '.')) return TimeError::kShape;
    ++*at;
    if (!Number(s, at, 3, &milli)) return TimeError::kShape;
    if (m > 59 || sec > 59) return TimeError::kRange;
    *ms = ((h * 60 + m) * 60 + sec) * 1000 + milli;
    return TimeError::kNone;
}

// "HH:MM:SS,mmm --> HH:MM:SS,mmm [anything]".
TimeError TimeLine(std::string_view s, int64_t* start, int64_t* end) {
    s = Trim(s);
    size_t at = 0;
    TimeError e = Time(s, &at, start);
    if (e != TimeError::kNone) return e;
    while (at < s.size() && s[at] == ' ') ++at;
    if (s.substr(at, 3) != "-->") return TimeError::kShape;
    at += 3;
    while (at < s.size() && s[at] == ' ') ++at;
    e = Time(s, &at, end);
    if (e != TimeError::kNone) return e;
    // Text after the second time must be set off by a blank: "00:00:02,0005" leaves a 5 behind and
    // has the wrong shape.
    if (at < s.size() && s[at] != ' ' && s[at] != '\t') return TimeError::kShape;
    return TimeError::kNone;
}

// Drops the formatting that players interpret (<i>, </b>, <font ...>, {\an8}) from one line.
std::string StripTags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<') {
            const size_t close = s.find('>', i);
            if (close != s.npos) {
                std::string_view name = s.substr(i + 1, close - i - 1);
                if (!name.empty() && name[0] == '/') name.remove_prefix(1);
                // The comparison is exact and case-sensitive, except that any name starting with
                // font matches. Other text in angle brackets, or a '<' without a '>', stays in the
                // cue.
                if (name == "i" || name == "b" || name == "u" || name == "s" ||
                    name.substr(0, 4) == "font") {
                    // Stops on the closing bracket; the loop's ++i then steps past it.
                    i = close;
                    continue;
                }
            }
        } else if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '\\') {
            const size_t close = s.find('}', i);
            if (close != s.npos) {
                i = close;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Starts from a fresh result, so cues read before the error are not handed out.
SrtResult Refuse(int line, std::string what) {
    SrtResult r;
    r.errorLine = line;
    r.error = std::move(what);
    return r;
}

std::string Quote(std::string_view s) {
    std::string q(Trim(s).substr(0, 40));
    return "'" + q + (Trim(s).size() > 40 ? "...'" : "'");
}

}  // namespace

SrtResult ParseSrt(std::string_view file) {
    if (file.substr(0, 3) == "\xEF\xBB\xBF") file.remove_prefix(3);
    std::vector<std::string_view> lines;
    // A line end at the very end of the file adds no empty line after it, because at then equals
    // the file's size.
    for (size_t at = 0; at < file.size();) {
        size_t end = file.find('\n', at);
        if (end == file.npos) end = file.size();
        std::string_view line = file.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    auto blank = [](std::string_view s) { return Trim(s).empty(); };
    auto timeLine = [](std::string_view s) {
        int64_t a = 0, b = 0;
        // A time out of range still counts as a time line here. The number before it then starts a
        // new cue, and the range error is reported there instead of the line passing as text.
        return TimeLine(s, &a, &b) != TimeError::kShape;
    };

    SrtResult result;
    size_t i = 0;
    while (i < lines.size()) {
        if (!IsValidUtf8(lines[i])) return Refuse(int(i + 1), "not UTF-8 text");
        if (blank(lines[i])) {
            ++i;
            continue;
        }
        if (!IsCueNumber(lines[i])) {
            return Refuse(int(i + 1), "expected a cue number, found " + Quote(lines[i]));
        }
        Cue cue{0, 0, {}, int(i + 1)};
        ++i;
        if (i >= lines.size() || blank(lines[i])) {
            return Refuse(int(i + 1),
                          "expected a time line 'HH:MM:SS,mmm --> HH:MM:SS,mmm' "
                          "after the cue number");
        }
        switch (TimeLine(lines[i], &cue.startMs, &cue.endMs)) {
            case TimeError::kShape:
                return Refuse(int(i + 1),
                              "expected a time line 'HH:MM:SS,mmm --> HH:MM:SS,mmm', "
                              "found " +
                                  Quote(lines[i]));
            case TimeError::kRange:
                return Refuse(int(i + 1), "minutes and seconds go up to 59");
            case TimeError::kNone:
                break;
        }
        // Equal times are accepted, though CueAt never shows such a cue.
        if (cue.endMs < cue.startMs) return Refuse(int(i + 1), "the cue ends before it starts");
        ++i;
        // Text up to a blank line; a number directly followed by a time line starts the next
        // cue even without the blank line that should stand between them.
        while (i < lines.size() && !blank(lines[i])) {
            if (!IsValidUtf8(lines[i])) return Refuse(int(i + 1), "not UTF-8 text");
            // "2" followed by a time line ends this cue, while "1984" followed by ordinary words
            // stays part of the text.
            if (IsCueNumber(lines[i]) && i + 1 < lines.size() && timeLine(lines[i + 1])) break;
            if (!cue.text.empty()) cue.text += '\n';
            cue.text += StripTags(Trim(lines[i]));
            ++i;
        }
        result.cues.push_back(std::move(cue));
    }
    if (result.cues.empty()) return Refuse(int(lines.size() > 0 ? lines.size() : 1), "no cues");
    // The sort is stable, so cues with the same start keep their file order and CueAt prefers the
    // later one.
    std::stable_sort(result.cues.begin(), result.cues.end(),
                     [](const Cue& a, const Cue& b) { return a.startMs < b.startMs; });
    return result;
}

// Needs cues sorted by start, since it stops at the first that starts after ms. With cues 0-5000
// and 3000-4000, 3500 gives the second and 4500 the first again. The pointer refers into the
// caller's vector.
const Cue* CueAt(const std::vector<Cue>& cues, int64_t ms) {
    const Cue* shown = nullptr;
    for (const Cue& cue : cues) {
        if (cue.startMs > ms) break;
        if (ms < cue.endMs) shown = &cue;
    }
    return shown;
}

}  // namespace qzfeed
