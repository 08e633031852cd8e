// What qzcam's commands share: the camera's identity as its registration writes it, the exit
// codes, and plain output.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qzcam {

using Args = std::vector<std::wstring>;

// Exit codes, the same for every command, for scripts.
enum Exit : int {
    kOk = 0,            // all is well: registered and, for status, a companion writing
    kUsage = 1,         // the command line is wrong; the usage is printed
    kNotInstalled = 2,  // not usable by programs of this bitness: not registered, half
                        // registered, its file missing, or (check) the camera cannot be created
    kNoPicture = 3,     // installed, but no picture: no companion writing (status), only black
                        // samples (check)
    kNoStream = 4,      // check: the camera could not be connected or run, or sent no sample
    kFailed = 5,        // mf install/remove or the relay: a step failed; the line says which
};

// The filter's class and names, as DllRegisterServer writes them.
inline constexpr wchar_t kFilterClsid[] = L"{3BC04284-8A92-4527-9FC1-377B236E9233}";
inline constexpr wchar_t kFriendlyName[] = L"Lingavox Subtitles";
// The video input device category, where the filter's entry lives.
inline constexpr wchar_t kVideoInputCategory[] = L"{860BB310-5D01-11D0-BD3B-00A0C911CE86}";
inline constexpr wchar_t kCounterKey[] = L"software\\VANTORIX\\OrvenakJimaku";
inline constexpr wchar_t kCounterValue[] = L"CameraStartup";

// 32 or 64: the bitness of this program, which is the bitness of the applications it speaks for.
constexpr int kBits = sizeof(void*) == 8 ? 64 : 32;

// One line on standard output, printf-style, wide arguments given as UTF-8 (Utf8()).
void Line(const char* format, ...);
std::string Utf8(const std::wstring& text);

// Milliseconds of the system clock (the same in every process of the machine).
int64_t SystemMs();

}  // namespace qzcam
