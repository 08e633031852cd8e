// Pictures decoded with the Windows Imaging Component (PNG, JPEG, BMP and whatever else the
// system's codecs read). Needs COM initialised on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzfeed {

struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bgr;  // blue, green, red; rows packed, top row first
};

// Decodes the first frame of `path` (UTF-8). On failure answers false with one line in `error`.
bool LoadPicture(const std::string& path, Picture* picture, std::string* error);

// UTF-8 to UTF-16, for the Win32 calls; invalid bytes become U+FFFD.
std::wstring Widen(const std::string& utf8);

}  // namespace qzfeed
