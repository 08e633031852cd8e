// SubRip (.srt) subtitle files: parsed into cues, and the cue shown at a given time.
// Platform-free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qzfeed {

struct Cue {
    int64_t startMs;
    int64_t endMs;     // the cue is shown while startMs <= t < endMs
    std::string text;  // UTF-8, lines joined by '\n', formatting tags removed
    int line;          // where its number stands in the file, from 1
};

struct SrtResult {
    std::vector<Cue> cues;  // in order of their start; empty when the file was refused
    int errorLine = 0;      // 0 when the file was read
    std::string error;      // what is wrong at errorLine
};

// Reads a whole file: UTF-8 with or without a byte-order mark, lines ending in LF or CRLF.
// Each cue is its number, a time line "HH:MM:SS,mmm --> HH:MM:SS,mmm" (a '.' is taken for the
// ',' too, and anything after the second time is ignored) and its text lines up to a blank line.
// A file with no cue, a line that is not UTF-8, a missing number or time line, a time out of range
// or a cue that ends before it starts is refused, naming the line.
SrtResult ParseSrt(std::string_view file);

// The cue shown at `ms`: of those whose interval holds it, the one that started last (so a cue
// that overlaps the one before takes over). Null when none is shown.
const Cue* CueAt(const std::vector<Cue>& cues, int64_t ms);

}  // namespace qzfeed
