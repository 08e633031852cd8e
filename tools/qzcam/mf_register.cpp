// qzcam mf install [--all-users] | remove [--all-users] | status: the Windows 11 virtual camera.
//
// The virtual camera API lives in mfsensorgroup.dll, which only Windows 11 (build 22000 and
// later) has; it is loaded at run time, so qzcam runs everywhere and says in one line what is
// missing where it is not there. The camera is registered with the system lifetime (it survives
// reboots until removed) for the current user, or for all users (which needs an administrator),
// under the name and media source class of mf/mf_ids.h. Frame Server activates that class itself
// whenever an application opens the camera; qzcam only registers.
#include <windows.h>
// After windows.h, which they need.
#include <mfapi.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mf/mf_ids.h"
#include "mf/virtual_camera_api.h"
#include "tools/qzcam/commands.h"
#include "win32/owners.h"

namespace {

enum class Verb { kInstall, kRemove, kStatus };

struct MfOptions {
    Verb verb = Verb::kStatus;
    bool allUsers = false;
};

constexpr char kMfUsage[] =
    "usage: qzcam mf install [--all-users] | remove [--all-users] | status\n";
constexpr char kNeedsWindows11[] = "the virtual camera needs Windows 11 (build 22000 or later)";
// The media source's class key; Frame Server reads only the machine's registration.
constexpr wchar_t kClassKeyPrefix[] = L"Software\\Classes\\CLSID\\";

bool ParseOptions(const qzcam::Args& args, MfOptions* options) {
    if (args.empty()) return false;
    if (args[0] == L"install") {
        options->verb = Verb::kInstall;
    } else if (args[0] == L"remove") {
        options->verb = Verb::kRemove;
    } else if (args[0] == L"status") {
        options->verb = Verb::kStatus;
        return args.size() == 1;
    } else {
        return false;
    }
    if (args.size() == 1) return true;
    if (args.size() == 2 && args[1] == L"--all-users") {
        options->allUsers = true;
        return true;
    }
    return false;
}

// Owns a module loaded with LoadLibrary.
class Module {
  public:
    explicit Module(HMODULE module) noexcept : m_module(module) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() {
        if (m_module != nullptr) FreeLibrary(m_module);
    }
    HMODULE get() const noexcept { return m_module; }

  private:
    HMODULE m_module;
};

// COM on this thread for the command's life, and Media Foundation if this system has it (looked
// up at run time too: editions without the media features have no mfplat.dll).
class Platform {
  public:
    Platform() noexcept
        : m_com(CoInitializeEx(nullptr, COINIT_MULTITHREADED)),
          m_mfplat(LoadLibraryW(L"mfplat.dll")) {
        if (m_mfplat.get() == nullptr) return;
        using Startup = HRESULT(STDAPICALLTYPE*)(ULONG, DWORD);
        auto startup = reinterpret_cast<Startup>(
            reinterpret_cast<void*>(GetProcAddress(m_mfplat.get(), "MFStartup")));
        m_shutdown = reinterpret_cast<Shutdown>(
            reinterpret_cast<void*>(GetProcAddress(m_mfplat.get(), "MFShutdown")));
        m_started = startup != nullptr && m_shutdown != nullptr &&
                    SUCCEEDED(startup(MF_VERSION, MFSTARTUP_LITE));
    }
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;
    ~Platform() {
        if (m_started) m_shutdown();
        if (SUCCEEDED(m_com)) CoUninitialize();
    }

  private:
    using Shutdown = HRESULT(STDAPICALLTYPE*)();
    HRESULT m_com;
    Module m_mfplat;
    Shutdown m_shutdown = nullptr;
    bool m_started = false;
};

const char* AccessName(bool allUsers) {
    return allUsers ? "all users" : "the current user";
}

void ReportFailure(const char* what, HRESULT hr, bool allUsers) {
    std::fprintf(stderr, "qzcam mf: %s failed (0x%08lX)%s\n", what, static_cast<unsigned long>(hr),
                 hr == E_ACCESSDENIED && allUsers ? ": all users needs an administrator" : "");
}

// The media source's InprocServer32 path in the machine's (64-bit) registry view; empty if the
// class is not registered there.
std::wstring SourceServerPath() {
    const std::wstring key =
        std::wstring(kClassKeyPrefix) + qz::kMediaSourceClsidString + L"\\InprocServer32";
    CRegKey server;
    if (server.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | KEY_WOW64_64KEY) != ERROR_SUCCESS) {
        return {};
    }
    wchar_t path[MAX_PATH + 1] = {};
    ULONG bytes = sizeof(path) - sizeof(wchar_t);
    DWORD type = 0;
    if (server.QueryValue(nullptr, &type, path, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    return path;
}

// The virtual camera API's entry point, or one line that says what is missing.
qz::CreateVirtualCameraFn FindApi(const Module& sensorGroup) {
    if (sensorGroup.get() == nullptr) {
        std::fprintf(stderr, "qzcam mf: mfsensorgroup.dll is missing: %s\n", kNeedsWindows11);
        return nullptr;
    }
    auto create = reinterpret_cast<qz::CreateVirtualCameraFn>(
        reinterpret_cast<void*>(GetProcAddress(sensorGroup.get(), qz::kCreateVirtualCameraExport)));
    if (create == nullptr) {
        std::fprintf(stderr, "qzcam mf: mfsensorgroup.dll has no MFCreateVirtualCamera: %s\n",
                     kNeedsWindows11);
    }
    return create;
}

// Our virtual camera's object for `allUsers`: a new configuration, or the registered camera
// reopened when one exists with these parameters.
HRESULT CreateCamera(qz::CreateVirtualCameraFn create, bool allUsers,
                     qz::ComPtr<qz::IVirtualCamera>* camera) {
    return create(
        qz::kVirtualCameraType_SoftwareCameraSource, qz::kVirtualCameraLifetime_System,
        allUsers ? qz::kVirtualCameraAccess_AllUsers : qz::kVirtualCameraAccess_CurrentUser,
        qz::kVirtualCameraName, qz::kMediaSourceClsidString, nullptr, 0, camera->put());
}

// The camera's symbolic link when it is registered (the started camera carries it), else empty.
std::wstring RegisteredLink(qz::IVirtualCamera* camera) {
    wchar_t* link = nullptr;
    UINT32 length = 0;
    if (FAILED(camera->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                          &link, &length)) ||
        link == nullptr) {
        return {};
    }
    std::wstring text(link, length);
    CoTaskMemFree(link);
    return text;
}

int InstallCamera(qz::CreateVirtualCameraFn create, bool allUsers) {
    if (SourceServerPath().empty()) {
        std::fprintf(stderr,
                     "qzcam mf: the media source %ls is not registered for the machine: register "
                     "QZCapture.dll first (regsvr32, as administrator)\n",
                     qz::kMediaSourceClsidString);
        return qzcam::kFailed;
    }
    qz::ComPtr<qz::IVirtualCamera> camera;
    HRESULT hr = CreateCamera(create, allUsers, &camera);
    if (FAILED(hr) || !camera) {
        ReportFailure("MFCreateVirtualCamera", FAILED(hr) ? hr : E_POINTER, allUsers);
        return qzcam::kFailed;
    }
    hr = camera->Start(nullptr);
    if (FAILED(hr)) {
        ReportFailure("starting the virtual camera", hr, allUsers);
        return qzcam::kFailed;
    }
    std::printf("qzcam mf: the virtual camera \"%ls\" is installed for %s\n",
                qz::kVirtualCameraName, AccessName(allUsers));
    return 0;
}

int RemoveCamera(qz::CreateVirtualCameraFn create, bool allUsers) {
    qz::ComPtr<qz::IVirtualCamera> camera;
    HRESULT hr = CreateCamera(create, allUsers, &camera);
    if (FAILED(hr) || !camera) {
        ReportFailure("MFCreateVirtualCamera", FAILED(hr) ? hr : E_POINTER, allUsers);
        return qzcam::kFailed;
    }
    hr = camera->Remove();
    if (FAILED(hr)) {
        ReportFailure("removing the virtual camera", hr, allUsers);
        return qzcam::kFailed;
    }
    std::printf("qzcam mf: the virtual camera \"%ls\" is removed for %s\n", qz::kVirtualCameraName,
                AccessName(allUsers));
    return 0;
}

// kOk when a virtual camera of ours is registered for either scope, kNotInstalled when none is,
// kFailed when the API refuses.
int ReportStatus(qz::CreateVirtualCameraFn create) {
    const std::wstring server = SourceServerPath();
    if (server.empty()) {
        std::printf("qzcam mf: media source %ls: not registered\n", qz::kMediaSourceClsidString);
    } else {
        std::printf("qzcam mf: media source %ls: %ls\n", qz::kMediaSourceClsidString,
                    server.c_str());
    }
    bool registered = false;
    for (const bool allUsers : {false, true}) {
        qz::ComPtr<qz::IVirtualCamera> camera;
        const HRESULT hr = CreateCamera(create, allUsers, &camera);
        if (FAILED(hr) || !camera) {
            ReportFailure("MFCreateVirtualCamera", FAILED(hr) ? hr : E_POINTER, allUsers);
            return qzcam::kFailed;
        }
        const std::wstring link = RegisteredLink(camera.get());
        registered = registered || !link.empty();
        std::printf("qzcam mf: virtual camera for %s: %ls\n", AccessName(allUsers),
                    link.empty() ? L"not registered" : link.c_str());
    }
    return registered ? qzcam::kOk : qzcam::kNotInstalled;
}

}  // namespace

int qzcam::MfCommand(const qzcam::Args& args) {
    MfOptions options;
    if (!ParseOptions(args, &options)) {
        std::fputs(kMfUsage, stderr);
        return qzcam::kUsage;
    }
    const Platform platform;
    const Module sensorGroup(LoadLibraryW(qz::kSensorGroupDll));
    const qz::CreateVirtualCameraFn create = FindApi(sensorGroup);
    if (create == nullptr) return qzcam::kNotInstalled;
    switch (options.verb) {
        case Verb::kInstall:
            return InstallCamera(create, options.allUsers);
        case Verb::kRemove:
            return RemoveCamera(create, options.allUsers);
        case Verb::kStatus:
            break;
    }
    return ReportStatus(create);
}
