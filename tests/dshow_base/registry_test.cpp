// The COM server key writers against a test CLSID in the private prefix.
#include <string>

#include <gtest/gtest.h>

#include "dshow_base/registry.h"

namespace qz_test {
namespace {

// {3C9A7E15-52D8-4B0F-A6E3-1F7D2C9B8A60}
const CLSID kTestClsid = {
    0x3c9a7e15, 0x52d8, 0x4b0f, {0xa6, 0xe3, 0x1f, 0x7d, 0x2c, 0x9b, 0x8a, 0x60}};
// The same id as kTestClsid, spelled as a path under HKEY_CLASSES_ROOT. The two must change
// together, or the checks would read a key that the writers never touch.
const wchar_t kTestClassKey[] = L"CLSID\\{3C9A7E15-52D8-4B0F-A6E3-1F7D2C9B8A60}";

// Any failure to open counts as absent, not only a missing key.
bool KeyExists(HKEY root, const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Each failure comes back as a marker text instead of a value, so a failed EXPECT_EQ prints which
// step went wrong. A null name reads the key's default value.
std::wstring ReadString(HKEY root, const std::wstring& path, const wchar_t* name) {
    wchar_t buf[512] = {};
    // The size goes in and comes back in bytes, not characters. A value that does not fit fails
    // the query and reads as "<no value>".
    DWORD bytes = sizeof(buf);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<no key>";
    const LONG rc =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return L"<no value>";
    if (type != REG_SZ) return L"<not REG_SZ>";
    return buf;
}

class Registry : public ::testing::Test {
  protected:
    // Clearing first as well removes what an interrupted earlier run may have left. This relies on
    // unregistering a missing key being harmless, which the last test checks.
    void SetUp() override { AMovieSetupUnregisterServer(kTestClsid); }
    void TearDown() override { AMovieSetupUnregisterServer(kTestClsid); }
};

TEST_F(Registry, RegisterServerWritesTheServerKey) {
    ASSERT_EQ(AMovieSetupRegisterServer(kTestClsid, L"Test filter", L"C:\\test\\QZTest.dll",
                                        L"Both", L"InprocServer32"),
              S_OK);
    const std::wstring server = std::wstring(kTestClassKey) + L"\\InprocServer32";
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kTestClassKey, nullptr), L"Test filter");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, server, nullptr), L"C:\\test\\QZTest.dll");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, server, L"ThreadingModel"), L"Both");
    // Registering again rewrites the same values.
    ASSERT_EQ(AMovieSetupRegisterServer(kTestClsid, L"Renamed", L"D:\\QZTest.dll"), S_OK);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kTestClassKey, nullptr), L"Renamed");
    // The second call left out the last two arguments, so this also pins InprocServer32 as the
    // default server key name.
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, server, nullptr), L"D:\\QZTest.dll");
}

TEST_F(Registry, RegisterServerReportsTheFirstRegistryFailureAsWin32Error) {
    // A subkey name longer than the registry allows makes the second key fail to open.
    const std::wstring tooLong(300, L'x');
    const HRESULT hr = AMovieSetupRegisterServer(kTestClsid, L"Test filter", L"C:\\QZTest.dll",
                                                 L"Both", tooLong.c_str());
    EXPECT_TRUE(FAILED(hr));
    // A Win32 error turned into an HRESULT has 0x8007 in its upper half. The mask leaves the error
    // number itself open.
    EXPECT_EQ(static_cast<ULONG>(hr) & 0xFFFF0000u, 0x80070000u) << std::hex << hr;
    // The class key is written before the server key, so the description is already there when the
    // second key fails.
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kTestClassKey, nullptr), L"Test filter")
        << "what was written before the failure stays";
}

TEST_F(Registry, UnregisterServerDeletesTheWholeTree) {
    ASSERT_EQ(AMovieSetupRegisterServer(kTestClsid, L"Test filter", L"C:\\QZTest.dll"), S_OK);
    HKEY deep = nullptr;
    const std::wstring deepPath = std::wstring(kTestClassKey) + L"\\Extra\\Deeper\\Deepest";
    // One call creates all three levels. A plain RegDeleteKey refuses a key that has subkeys, so
    // only a recursive delete can pass.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, deepPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &deep, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(deep);
    EXPECT_EQ(AMovieSetupUnregisterServer(kTestClsid), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTestClassKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID")) << "only our key goes";
    EXPECT_EQ(AMovieSetupUnregisterServer(kTestClsid), S_OK) << "a missing key is no error";
}

}  // namespace
}  // namespace qz_test
