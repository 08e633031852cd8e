// qzcam status: one line for each thing a support desk asks first. Reads only: it creates no
// kernel object and no key, and it never waits on the frame event (an auto-reset event: a look
// would take a signal meant for a camera).
//
// Whether a companion writes is judged by watching the frame header for a moment (kWatchMs): a
// stamp, size or length that changes is a writer at work, and the last change seen tells how long
// ago the newest frame came. The stamp itself cannot say when: it is the writer's own clock,
// whose start nobody knows. The header is read under the writer's mutex, each look waiting for
// it at most kLookMs, so a writer that hangs holding it is reported, not waited for.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "include/qz_frame_layout.h"
#include "tools/qzcam/commands.h"
#include "win32/owners.h"

namespace qzcam {
namespace {

constexpr DWORD kWatchMs = 1000;
constexpr DWORD kLookEveryMs = 10;
constexpr DWORD kLookMs = 50;

// True when this is 64-bit Windows (a 64-bit qzcam, or a 32-bit one under WOW64).
bool Is64BitWindows() {
    if (kBits == 64) return true;
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// The registry view of `bits` (32 or 64), for RegOpenKeyEx. 32-bit Windows has one view, and
// none of the flags (Wine's win32 prefixes refuse them).
REGSAM ViewFlag(int bits) {
    if (!Is64BitWindows()) return 0;
    return bits == 64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
    CRegKey key;
    return key.Open(root, path.c_str(), KEY_READ | view) == ERROR_SUCCESS;
}

// The default value of HKCR\CLSID\{ours}\InprocServer32 in a view, expanded; empty when absent.
std::wstring ServerPath(REGSAM view) {
    const std::wstring path = std::wstring(L"CLSID\\") + kFilterClsid + L"\\InprocServer32";
    CRegKey key;
    if (key.Open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ | view) != ERROR_SUCCESS) return L"";
    wchar_t value[MAX_PATH * 2] = {};
    DWORD bytes = sizeof value - sizeof(wchar_t);
    // RRF_RT_REG_SZ also takes a REG_EXPAND_SZ value, expanded.
    if (RegGetValueW(key.Handle(), nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
        ERROR_SUCCESS) {
        return L"";
    }
    return value;
}

// "1.0.0.0", or empty when the file has no version resource.
std::string FileVersion(const std::wstring& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return "";
    std::string block(size, '\0');
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()) ||
        !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
        info == nullptr || length < sizeof *info) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", info->dwFileVersionMS >> 16,
                  info->dwFileVersionMS & 0xffff, info->dwFileVersionLS >> 16,
                  info->dwFileVersionLS & 0xffff);
    return text;
}

// The filter's line for one view; true when programs of that bitness can use it.
bool FilterLine(int bits) {
    if (bits == 64 && !Is64BitWindows()) {
        Line("filter, 64-bit view: none (this is 32-bit Windows)");
        return false;
    }
    const REGSAM view = ViewFlag(bits);
    const std::wstring server = ServerPath(view);
    const bool entry = KeyExists(
        HKEY_CLASSES_ROOT,
        std::wstring(L"CLSID\\") + kVideoInputCategory + L"\\Instance\\" + kFilterClsid, view);
    if (server.empty() && !entry) {
        Line("filter, %d-bit view: not registered", bits);
        return false;
    }
    if (server.empty()) {
        Line(
            "filter, %d-bit view: half registered: the video input entry is there, the COM "
            "server key is not (register again)",
            bits);
        return false;
    }
    // A 32-bit qzcam asked about the 64-bit view's file: System32 must not be redirected.
    PVOID redirection = nullptr;
    const bool unredirected =
        bits == 64 && kBits == 32 && Wow64DisableWow64FsRedirection(&redirection);
    const DWORD attributes = GetFileAttributesW(server.c_str());
    const bool present =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    const std::string version = present ? FileVersion(server) : "";
    if (unredirected) Wow64RevertWow64FsRedirection(redirection);
    if (!present) {
        Line("filter, %d-bit view: registered, %s, file missing", bits, Utf8(server).c_str());
        return false;
    }
    if (!entry) {
        Line(
            "filter, %d-bit view: half registered: %s, file present, but no video input entry "
            "(applications do not list it; register again)",
            bits, Utf8(server).c_str());
        return false;
    }
    Line("filter, %d-bit view: registered, %s, file present, version %s", bits,
         Utf8(server).c_str(), version.empty() ? "unknown" : version.c_str());
    return true;
}

void VirtualCameraLine() {
    HMODULE sensorGroup =
        LoadLibraryExW(L"mfsensorgroup.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (sensorGroup == nullptr) {
        Line("virtual camera: not possible here: mfsensorgroup.dll is absent (Windows 11 has it)");
        return;
    }
    const bool api = GetProcAddress(sensorGroup, "MFCreateVirtualCamera") != nullptr;
    FreeLibrary(sensorGroup);
    if (!api) {
        Line(
            "virtual camera: not possible here: MFCreateVirtualCamera is absent (Windows 11 "
            "build 22000 or later has it)");
        return;
    }
    Line(
        "virtual camera: possible on this system (`qzcam mf status` tells whether it is "
        "registered)");
}

struct Look {
    bool taken = false;  // the mutex was had (or there is none) and the header read
    QZFrameSection header{};
};

// One look at the section's header, under the mutex when there is one, waiting for it at most
// kLookMs.
Look LookAt(const uint8_t* view, HANDLE mutex) {
    Look look;
    if (mutex != nullptr) {
        const DWORD wait = WaitForSingleObject(mutex, kLookMs);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return look;
    }
    std::memcpy(&look.header, view, QZ_PIXELS_OFFSET);
    if (mutex != nullptr) ReleaseMutex(mutex);
    look.taken = true;
    return look;
}

bool SameFrame(const QZFrameSection& a, const QZFrameSection& b) {
    return a.length == b.length && a.header.width == b.header.width &&
           a.header.height == b.header.height && a.header.stamp == b.header.stamp;
}

// The companion's line; true when one is writing.
bool CompanionLine() {
    const qz::UniqueHandle section(OpenFileMappingW(FILE_MAP_READ, FALSE, QZ_SECTION_NAME));
    if (!section) {
        Line("companion: none (no frame section: neither a companion nor a camera has it open)");
        return false;
    }
    const qz::UniqueView view(
        MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, sizeof(QZFrameSection)));
    if (!view) {
        Line("companion: unknown (the frame section cannot be read, error %lu)", GetLastError());
        return false;
    }
    const qz::UniqueHandle mutex(
        OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, QZ_MUTEX_NAME));
    const auto* bytes = static_cast<const uint8_t*>(view.get());

    const ULONGLONG start = GetTickCount64();
    Look first;
    Look last;
    ULONGLONG lastChange = 0;
    int changes = 0;
    for (ULONGLONG now = start; now - start < kWatchMs; now = GetTickCount64()) {
        const Look look = LookAt(bytes, mutex.get());
        if (look.taken) {
            if (!first.taken) {
                first = look;
            } else if (!SameFrame(look.header, last.header)) {
                ++changes;
                lastChange = GetTickCount64();
            }
            last = look;
        }
        Sleep(kLookEveryMs);
    }
    const ULONGLONG end = GetTickCount64();
    if (!first.taken) {
        Line(
            "companion: stuck: the frame mutex was held for the whole %lu ms watch (a writer "
            "that hangs holding it?)",
            kWatchMs);
        return false;
    }
    const QZFrameHeader& h = last.header.header;
    if (changes > 0) {
        Line("companion: writing, %dx%d, last frame %llu ms ago, %d new frames in %lu ms", h.width,
             h.height, static_cast<unsigned long long>(end - lastChange), changes, kWatchMs);
        return true;
    }
    if (h.width == 1 && h.height == 1 && h.stamp == 0) {
        Line(
            "companion: none has written since a camera opened the channel (the section holds "
            "the camera's initial black frame)");
        return false;
    }
    Line("companion: stale, %dx%d, no new frame for more than %lu ms (stamp %lld ms)", h.width,
         h.height, kWatchMs, static_cast<long long>(h.stamp));
    return false;
}

void CamerasLine() {
    CRegKey key;
    if (key.Open(HKEY_CURRENT_USER, kCounterKey, KEY_READ) != ERROR_SUCCESS) {
        Line("cameras live: not counted (no key HKCU\\%s; cameras count only where it exists)",
             Utf8(kCounterKey).c_str());
        return;
    }
    DWORD type = 0;
    DWORD count = 0;
    ULONG bytes = sizeof count;
    const LONG r = key.QueryValue(kCounterValue, &type, &count, &bytes);
    if (r == ERROR_FILE_NOT_FOUND) {
        Line("cameras live: 0 (no %s value yet)", Utf8(kCounterValue).c_str());
    } else if (r != ERROR_SUCCESS || bytes != sizeof count) {
        Line("cameras live: unreadable (%s is not a 4-byte value; cameras count it as 0)",
             Utf8(kCounterValue).c_str());
    } else {
        Line("cameras live: %lu", count);
    }
}

}  // namespace

int Status(const Args& args) {
    if (!args.empty()) {
        Line("usage: qzcam status    (it takes no options; '%s' is not one)",
             Utf8(args[0]).c_str());
        return kUsage;
    }
    Line("qzcam %s, %d-bit: the Lingavox Subtitles camera for %d-bit applications", QZ_VERSION,
         kBits, kBits);
    const bool ours = FilterLine(kBits);
    FilterLine(kBits == 64 ? 32 : 64);
    VirtualCameraLine();
    const bool writing = CompanionLine();
    CamerasLine();
    if (!ours) return kNotInstalled;
    return writing ? kOk : kNoPicture;
}

}  // namespace qzcam
