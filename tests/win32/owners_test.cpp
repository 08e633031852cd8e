// The owners release exactly once, put() releases before it lends its slot, and CRegKey opens
// without creating and creates on request; against real kernel objects and the prefix's registry.
#include <windows.h>
// After windows.h, which it needs.
#include <unknwn.h>

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "win32/errors.h"
#include "win32/owners.h"

namespace qz_test {
namespace {

bool IsOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

bool IsMapped(const void* at) {
    MEMORY_BASIC_INFORMATION info = {};
    return VirtualQuery(at, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT;
}

// Counts its references; starts with the one a creator hands out.
struct Counted : IUnknown {
    LONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
};

TEST(Owners, HandleClosesOnceAndPutClosesFirst) {
    const HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(first, nullptr);
    HANDLE second = nullptr;
    {
        qz::UniqueHandle owner(first);
        qz::UniqueHandle moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.get(), first);
        *moved.put() = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(IsOpen(first)) << "put() closed what it held";
        ASSERT_TRUE(moved);
        second = moved.get();
        const HANDLE kept = moved.release();
        EXPECT_EQ(kept, second);
        EXPECT_FALSE(moved);
        EXPECT_TRUE(IsOpen(second)) << "release() closes nothing";
        moved.reset(kept);
    }
    EXPECT_FALSE(IsOpen(second)) << "the destructor closed the handle it held";
}

TEST(Owners, ViewUnmapsOnce) {
    qz::UniqueHandle section(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
    ASSERT_TRUE(section);
    void* base = MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 4096);
    ASSERT_NE(base, nullptr);
    {
        qz::UniqueView view(base);
        EXPECT_TRUE(IsMapped(base));
        qz::UniqueView moved(std::move(view));
        EXPECT_FALSE(view);
        EXPECT_EQ(moved.get(), base);
    }
    EXPECT_FALSE(IsMapped(base));
}

TEST(Owners, ComPtrReleasesOnceAndPutReleasesFirst) {
    Counted first, second;
    {
        qz::ComPtr<IUnknown> p(&first);  // adopts the creator's reference
        EXPECT_EQ(first.refs, 1);
        auto copy = qz::ComPtr<IUnknown>::AddRefed(&first);
        EXPECT_EQ(first.refs, 2);
        copy.reset();
        EXPECT_EQ(first.refs, 1);
        qz::ComPtr<IUnknown> moved(std::move(p));
        EXPECT_FALSE(p);
        EXPECT_EQ(first.refs, 1) << "a move counts nothing";
        // An out-parameter function would overwrite the slot: the old reference must go first.
        *moved.put() = &second;
        EXPECT_EQ(first.refs, 0);
        IUnknown* handedOut = moved.detach();
        EXPECT_EQ(handedOut, &second);
        EXPECT_EQ(second.refs, 1) << "detach hands the reference over";
        moved.reset(handedOut);
    }
    EXPECT_EQ(second.refs, 0);
}

// Each apartment owner undoes exactly what its own CoInitializeEx did: one refused for the other
// apartment must not uninitialise the thread's. On a thread of its own, which starts without COM.
TEST(Owners, ComApartmentUninitialisesOnlyWhatItInitialised) {
    HRESULT refused = S_OK, nested = S_OK, afterwards = S_OK, fresh = E_FAIL;
    std::thread([&] {
        {
            const qz::ComApartment mta(COINIT_MULTITHREADED);
            ASSERT_EQ(mta.hr(), S_OK);
            { refused = qz::ComApartment(COINIT_APARTMENTTHREADED).hr(); }
            // Still in the MTA, so another initialisation is only counted.
            const qz::ComApartment again(COINIT_MULTITHREADED);
            nested = again.hr();
            afterwards = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            if (SUCCEEDED(afterwards)) CoUninitialize();
        }
        // Every initialisation balanced: the thread may choose again.
        fresh = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(fresh)) CoUninitialize();
    }).join();
    EXPECT_EQ(refused, RPC_E_CHANGED_MODE);
    EXPECT_EQ(nested, S_FALSE);
    EXPECT_EQ(afterwards, RPC_E_CHANGED_MODE) << "the refused owner left the MTA in place";
    EXPECT_EQ(fresh, S_OK);
}

const wchar_t kTestKey[] = L"Software\\QZWin32Test";

bool KeyExists(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

class RegKey : public ::testing::Test {
  protected:
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }
};

TEST_F(RegKey, OpenNeverCreatesAKey) {
    CRegKey key;
    EXPECT_EQ(key.Open(HKEY_CURRENT_USER, kTestKey, KEY_READ | KEY_WRITE), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Handle(), nullptr);
    EXPECT_FALSE(KeyExists(kTestKey));
    DWORD value = 0;
    ULONG bytes = sizeof(value);
    EXPECT_EQ(key.QueryValue(L"Count", nullptr, &value, &bytes), ERROR_INVALID_HANDLE);
    EXPECT_EQ(key.SetValue(L"Count", REG_DWORD, &value, sizeof(value)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(key.Flush(), ERROR_INVALID_HANDLE);
}

TEST_F(RegKey, CreateMakesTheKeyAndItsValuesWork) {
    {
        CRegKey created;
        ASSERT_EQ(created.Create(HKEY_CURRENT_USER, kTestKey), ERROR_SUCCESS);
        EXPECT_NE(created.Handle(), nullptr);
        EXPECT_EQ(created.Create(HKEY_CURRENT_USER, kTestKey), ERROR_SUCCESS)
            << "an existing key is opened";
    }
    EXPECT_TRUE(KeyExists(kTestKey));

    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kTestKey, KEY_READ | KEY_WRITE), ERROR_SUCCESS);
    ASSERT_NE(key.Handle(), nullptr);
    const DWORD stored = 4294967295u;
    EXPECT_EQ(key.SetValue(L"Count", REG_DWORD, &stored, sizeof(stored)), ERROR_SUCCESS);
    EXPECT_EQ(key.Flush(), ERROR_SUCCESS);
    DWORD value = 0;
    DWORD type = 0;
    ULONG bytes = sizeof(value);
    EXPECT_EQ(key.QueryValue(L"Count", &type, &value, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(value, 4294967295u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(bytes, 4u);
    bytes = sizeof(value);
    EXPECT_EQ(key.QueryValue(L"Missing", nullptr, &value, &bytes), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(key.Close(), ERROR_SUCCESS);
    EXPECT_EQ(key.Handle(), nullptr);
    EXPECT_EQ(key.Close(), ERROR_SUCCESS) << "closing twice is harmless";
}

TEST(Errors, Win32CodesBecomeFailuresInTheWin32Facility) {
    const struct {
        DWORD code;
        HRESULT expected;
    } cases[] = {
        {ERROR_ACCESS_DENIED, HRESULT(0x80070005)},
        {ERROR_INSUFFICIENT_BUFFER, HRESULT(0x8007007A)},
        // A failure that set no code still reads as a failure (HRESULT_FROM_WIN32 gives S_OK).
        {ERROR_SUCCESS, HRESULT(0x80070000)},
        // Only the low 16 bits fit the code field.
        {0x12345u, HRESULT(0x80072345)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::HResultFromWin32(c.code), c.expected) << c.code;
    }
}

}  // namespace
}  // namespace qz_test
