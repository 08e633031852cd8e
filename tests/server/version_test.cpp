// The built DLL's version resource carries the project version, in the numbers that Windows
// compares (installers, Explorer's "File version") and in the strings it shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/server/camera_dll.h"

namespace {

struct VersionInfo {
    std::unique_ptr<BYTE[]> data;

    // Asks for the size first, because the buffer must hold the whole resource; 0 means there is
    // none to read. Fixed and String query this buffer, so they need a successful Load before
    // them.
    bool Load(const wchar_t* path) {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
        if (size == 0) return false;
        data.reset(new BYTE[size]);
        return GetFileVersionInfoW(path, 0, size, data.get()) != FALSE;
    }
    // The result points into data, so it lives only as long as this object and until the next
    // Load.
    const VS_FIXEDFILEINFO* Fixed() const {
        void* value = nullptr;
        UINT bytes = 0;
        if (!VerQueryValueW(data.get(), L"\\", &value, &bytes) || bytes < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }
    std::wstring String(const wchar_t* name) const {
        // Only the string table under this language and code page key is searched; strings filed
        // under another key come back empty.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        void* value = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(data.get(), key.c_str(), &value, &chars) || chars == 0) return L"";
        return static_cast<const wchar_t*>(value);
    }
};

std::wstring Dotted(DWORD ms, DWORD ls) {
    return std::to_wstring(HIWORD(ms)) + L"." + std::to_wstring(LOWORD(ms)) + L"." +
           std::to_wstring(HIWORD(ls)) + L"." + std::to_wstring(LOWORD(ls));
}

TEST(VersionResource, CarriesTheProjectVersion) {
    VersionInfo info;
    ASSERT_TRUE(info.Load(qz_test::DllPath())) << "no version resource in the DLL";
    const VS_FIXEDFILEINFO* fixed = info.Fixed();
    // Must stop the test here, since the checks below dereference the pointer.
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // The resource has four parts, so a project version of 1.2.3 is expected as 1.2.3.0.
    const std::wstring want = QZ_WIDEN(QZ_PROJECT_VERSION) L".0";
    EXPECT_EQ(Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), want);
    EXPECT_EQ(Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), want);
    EXPECT_EQ(info.String(L"FileVersion"), want);
    EXPECT_EQ(info.String(L"ProductVersion"), want);
    EXPECT_EQ(info.String(L"OriginalFilename"), L"QZCapture.dll");
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));
}

}  // namespace
