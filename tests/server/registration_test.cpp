// Self-registration through the built QZCapture.dll: the COM server key, the video input device
// entry as capture applications enumerate it, the order of undoing, and COM's balance on the
// caller's thread.
#include <windows.h>

#include <dshow.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "mf/media_source_clsid.h"
#include "server/registration.h"
#include "tests/server/camera_dll.h"
#include "win32/module_path.h"

namespace qz_test {
namespace {

std::wstring ClsidText(REFCLSID clsid) {
    wchar_t text[64] = {};
    StringFromGUID2(clsid, text, 64);
    return text;
}

const std::wstring kServerKey = L"CLSID\\" + ClsidText(CLSID_LingavoxCapture);

bool ServerKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kServerKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// A REG_SZ value, or "<missing>".
std::wstring ReadString(const std::wstring& subkey, const wchar_t* name) {
    wchar_t data[1024] = {};
    DWORD bytes = sizeof(data);
    if (RegGetValueW(HKEY_CLASSES_ROOT, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, data,
                     &bytes) != ERROR_SUCCESS) {
        return L"<missing>";
    }
    return data;
}

// Friendly names of the video input devices that enumerate with our class.
int CountOurDevices(std::wstring* friendlyName = nullptr) {
    qz::ComPtr<ICreateDevEnum> devices;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, devices.put_void()))) {
        ADD_FAILURE() << "no device enumerator";
        return -1;
    }
    qz::ComPtr<IEnumMoniker> monikers;
    // S_FALSE means an empty category, and no enumerator is handed out.
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0) != S_OK) {
        return 0;
    }
    int count = 0;
    qz::ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.put(), nullptr) == S_OK) {
        qz::ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()))) {
            continue;
        }
        VARIANT clsid;
        VariantInit(&clsid);
        const bool ours = SUCCEEDED(bag->Read(L"CLSID", &clsid, nullptr)) && clsid.vt == VT_BSTR &&
                          ClsidText(CLSID_LingavoxCapture) == clsid.bstrVal;
        VariantClear(&clsid);
        if (!ours) continue;
        ++count;
        VARIANT name;
        VariantInit(&name);
        if (friendlyName != nullptr && SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) &&
            name.vt == VT_BSTR) {
            *friendlyName = name.bstrVal;
        }
        VariantClear(&name);
        // The device must come up through the module's class factory.
        qz::ComPtr<IBaseFilter> filter;
        EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.put_void()),
                  S_OK);
    }
    return count;
}

class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Dll().Complete()) << "cannot load " << GetLastError();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        Dll().unregisterServer();
        CoUninitialize();
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kServerKey.c_str());
    }
};

TEST_F(RegistrationTest, RegisterWritesTheServerKeyAndTheDeviceAndUnregisterRemovesBoth) {
    ASSERT_EQ(Dll().registerServer(), S_OK);
    EXPECT_EQ(ReadString(kServerKey, nullptr), L"Lingavox Subtitles");
    EXPECT_EQ(ReadString(kServerKey + L"\\InprocServer32", nullptr), LoadedPath(Dll().module));
    EXPECT_EQ(ReadString(kServerKey + L"\\InprocServer32", L"ThreadingModel"), L"Both");
    std::wstring name;
    EXPECT_EQ(CountOurDevices(&name), 1);
    EXPECT_EQ(name, L"Lingavox Subtitles");

    // Registering again rewrites the same entries; one unregistration removes them all.
    ASSERT_EQ(Dll().registerServer(), S_OK);
    EXPECT_EQ(CountOurDevices(), 1);
    EXPECT_EQ(Dll().unregisterServer(), S_OK);
    EXPECT_FALSE(ServerKeyExists());
    EXPECT_EQ(CountOurDevices(), 0);
}

const std::wstring kDeviceEntry = L"CLSID\\" + ClsidText(CLSID_VideoInputDeviceCategory) +
                                  L"\\Instance\\" + ClsidText(CLSID_LingavoxCapture);

bool KeyExists(const std::wstring& subkey, HKEY root = HKEY_CLASSES_ROOT) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// What is left of a registration before unregistering: the keys deleted by hand after a full
// registration, the way a user, a repair or an interrupted uninstall leaves it.
struct HalfRemovedCase {
    const char* name;
    std::vector<std::wstring> deletedKeys;
    std::vector<const wchar_t*> deletedEntryValues;
};

TEST_F(RegistrationTest, UnregisteringRemovesWhateverIsLeftAndSucceedsWhenNothingIsLeft) {
    const HalfRemovedCase cases[] = {
        {"everything registered", {}, {}},
        {"no device entry", {kDeviceEntry}, {}},
        {"no server key", {kServerKey}, {}},
        {"server key without its InprocServer32", {kServerKey + L"\\InprocServer32"}, {}},
        {"device entry without its filter data and name", {}, {L"FilterData", L"FriendlyName"}},
        {"neither: a second unregistration", {kDeviceEntry, kServerKey}, {}},
    };
    for (const HalfRemovedCase& c : cases) {
        ASSERT_EQ(Dll().registerServer(), S_OK) << c.name;
        for (const std::wstring& key : c.deletedKeys) {
            ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()), ERROR_SUCCESS) << c.name;
        }
        for (const wchar_t* value : c.deletedEntryValues) {
            ASSERT_EQ(RegDeleteKeyValueW(HKEY_CLASSES_ROOT, kDeviceEntry.c_str(), value),
                      ERROR_SUCCESS)
                << c.name;
        }
        EXPECT_EQ(Dll().unregisterServer(), S_OK) << c.name;
        EXPECT_FALSE(KeyExists(kServerKey)) << c.name;
        EXPECT_FALSE(KeyExists(kDeviceEntry)) << c.name;
        EXPECT_EQ(CountOurDevices(), 0) << c.name;
        // Nothing left: once more is no error either.
        EXPECT_EQ(Dll().unregisterServer(), S_OK) << c.name;
    }
}

// The list that unregistering walks (and the package build reads) names the keys that
// registering writes: each one exists afterwards, the server key and the device entry among them.
TEST_F(RegistrationTest, TheKeysOfTheListAreWhatRegistrationWrites) {
    ASSERT_EQ(Dll().registerServer(), S_OK);
    std::vector<std::wstring> listed;
    for (const RegistrationKey& key : kRegistrationKeys) {
        wchar_t path[MAX_PATH];
        ASSERT_TRUE(RegistrationKeyPath(key, path, MAX_PATH));
        EXPECT_TRUE(KeyExists(path, key.root)) << "listed but not written";
        listed.emplace_back(path);
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), kServerKey), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), kDeviceEntry), listed.end());
}

// COM initialised for the multithreaded apartment on the caller's thread: CoInitialize fails
// there, so registration must still work and must not uninitialise what it did not initialise.
TEST_F(RegistrationTest, MultithreadedCallerKeepsItsApartment) {
    HRESULT registered = E_FAIL, unregistered = E_FAIL, stillInitialised = E_FAIL;
    bool serverKeyKept = false;
    std::thread caller([&] {
        if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return;
        registered = Dll().registerServer();
        unregistered = Dll().unregisterServer();
        serverKeyKept = ServerKeyExists();
        // S_FALSE: still initialised, so the camera balanced only its own calls.
        stillInitialised = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
        CoUninitialize();
    });
    caller.join();
    EXPECT_EQ(registered, S_OK);
    EXPECT_EQ(ReadString(kServerKey + L"\\InprocServer32", nullptr), LoadedPath(Dll().module));
    EXPECT_EQ(CountOurDevices(), 1);
    EXPECT_EQ(unregistered, RPC_E_CHANGED_MODE) << "unregistration stops at the failed init";
    EXPECT_TRUE(serverKeyKept) << "nothing removed";
    EXPECT_EQ(stillInitialised, S_FALSE);
}

TEST_F(RegistrationTest, CallerApartmentStaysInitialised) {
    ASSERT_EQ(Dll().registerServer(), S_OK);
    ASSERT_EQ(Dll().unregisterServer(), S_OK);
    // The fixture's CoInitialize is still in force: a second one answers S_FALSE.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
}

// The module under a folder whose name the ANSI code page cannot spell must be recorded under the
// path that exists, so that COM can load it from there.
TEST_F(RegistrationTest, ModuleInAFolderOutsideTheCodePageRegistersAPathThatLoads) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring folder =
        std::wstring(temp) + L"\u043a\u0430\u043c\u0435\u0440\u0430_\u5b57\u5e55";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring copy = folder + L"\\QZCapture.dll";
    ASSERT_TRUE(CopyFileW(DllPath(), copy.c_str(), FALSE)) << GetLastError();
    {
        CameraDll moved = CameraDll::Load(copy.c_str());
        ASSERT_TRUE(moved.Complete()) << GetLastError();
        ASSERT_EQ(moved.registerServer(), S_OK);
        const std::wstring recorded = ReadString(kServerKey + L"\\InprocServer32", nullptr);
        EXPECT_EQ(recorded, copy);
        EXPECT_NE(GetFileAttributesW(recorded.c_str()), INVALID_FILE_ATTRIBUTES);
        qz::ComPtr<IBaseFilter> filter;
        EXPECT_EQ(CoCreateInstance(CLSID_LingavoxCapture, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, filter.put_void()),
                  S_OK);
        filter.reset();
        EXPECT_EQ(moved.unregisterServer(), S_OK);
        FreeLibrary(moved.module);
    }
    CoFreeUnusedLibraries();
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
}

// The Media Foundation source's class, where Frame Server reads classes: the machine's.
const std::wstring kMediaSourceKey =
    L"Software\\Classes\\CLSID\\" + ClsidText(CLSID_LingavoxMediaSource);

std::wstring ReadMachineString(const std::wstring& subkey, const wchar_t* name) {
    wchar_t data[1024] = {};
    DWORD bytes = sizeof(data);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, data,
                     &bytes) != ERROR_SUCCESS) {
        return L"<missing>";
    }
    return data;
}

TEST_F(RegistrationTest, MediaSourceClassIsRegisteredForTheMachineAndRemoved) {
    ASSERT_EQ(Dll().registerServer(), S_OK);
    EXPECT_EQ(ReadMachineString(kMediaSourceKey, nullptr), L"Lingavox Subtitles");
    EXPECT_EQ(ReadMachineString(kMediaSourceKey + L"\\InprocServer32", nullptr),
              LoadedPath(Dll().module));
    EXPECT_EQ(ReadMachineString(kMediaSourceKey + L"\\InprocServer32", L"ThreadingModel"), L"Both");
    // COM finds it there and the module creates it.
    qz::ComPtr<IUnknown> source;
    EXPECT_EQ(CoCreateInstance(CLSID_LingavoxMediaSource, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IUnknown, source.put_void()),
              S_OK);
    source.reset();
    EXPECT_EQ(Dll().unregisterServer(), S_OK);
    EXPECT_EQ(ReadMachineString(kMediaSourceKey, nullptr), L"<missing>");
}

// Whatever else is missing, unregistering removes the source's class when it is there.
TEST_F(RegistrationTest, UnregisteringRemovesTheMediaSourceClassWithoutTheFilterEntries) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kMediaSourceKey + L"\\InprocServer32").c_str(),
                              0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    Dll().unregisterServer();
    EXPECT_EQ(ReadMachineString(kMediaSourceKey, nullptr), L"<missing>");
    HKEY left = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMediaSourceKey.c_str(), 0, KEY_READ, &left),
              ERROR_SUCCESS);
}

struct PathCase {
    const char* name;
    int spare;  // buffer capacity minus the path's length, in characters
    HRESULT expected;
};

// A cut path names another file; it must fail instead of being registered.
TEST(ModulePath, PathThatDoesNotFitFailsInsteadOfBeingCut) {
    wchar_t full[MAX_PATH];
    const DWORD length = GetModuleFileNameW(Dll().module, full, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    const PathCase cases[] = {
        {"room to spare", 10, S_OK},
        {"exactly the terminator", 1, S_OK},
        {"no room for the terminator", 0, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
        {"half the path", -static_cast<int>(length / 2),
         HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
    };
    for (const PathCase& c : cases) {
        wchar_t path[MAX_PATH + 16];
        const DWORD capacity = static_cast<DWORD>(static_cast<int>(length) + c.spare);
        EXPECT_EQ(qz::GetModulePath(Dll().module, path, capacity), c.expected) << c.name;
        if (c.expected == S_OK) {
            EXPECT_STREQ(path, full) << c.name;
        } else {
            EXPECT_STREQ(path, L"") << c.name;
        }
    }
    wchar_t path[MAX_PATH];
    // Not a module of this process.
    EXPECT_TRUE(FAILED(qz::GetModulePath(reinterpret_cast<HMODULE>(0x10), path, MAX_PATH)));
}

}  // namespace
}  // namespace qz_test
