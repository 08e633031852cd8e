/*
 * Flushed console lines, UTF-16 to UTF-8 conversion and a millisecond wall clock: independent
 * helpers that share no state.
 */
#include "tools/qzcam/common.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace qzcam {

void Line(const char* format, ...) {
    va_list args{};
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    // This first call only measures. The length is passed explicitly, so no terminator is counted:
    // a lone euro sign gives n = 3.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr,
                            nullptr);
    }
    return out;
}

int64_t SystemMs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns ticks, so 10000 of them make a millisecond.
    return int64_t((uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000);
}

}  // namespace qzcam
