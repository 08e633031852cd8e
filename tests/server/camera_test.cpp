// The camera as COM sees it: the module's class object, the filter's interfaces and pin, the
// usage counter and the teardown, all through the built QZCapture.dll.
#include <windows.h>

#include <dshow.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/camera_dll.h"
#include "tests/support/access_list.h"
#include "tests/support/handle_count.h"
#include "tests/support/query_table.h"
#include "tests/support/test_writer.h"

namespace qz_test {
namespace {

// The module, the registry and the channel's first use open a few handles of their own that stay
// for the process's life; one camera created and released before the tests keeps them out of the
// counts.
class WarmUp : public ::testing::Environment {
  public:
    void SetUp() override {
        // The second process of the concurrency test must not touch the key the first one counts
        // in.
        if (!Dll().Complete() || GetEnvironmentVariableW(L"QZ_COUNTER_CHILD", nullptr, 0) != 0) {
            return;
        }
        MakeCounterKey(3);
        NewCamera();
        RemoveCounterKey();
    }
};

const auto* const kWarmUp = ::testing::AddGlobalTestEnvironment(new WarmUp);

// Every test must leave no factory, filter, pin or server lock behind, and no handle: a counter
// mutex, a pin's stop event or a channel object left open would show in the count.
class CameraTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Dll().Complete()) << "cannot load " << GetLastError();
        ASSERT_EQ(Dll().canUnloadNow(), S_OK) << "an earlier test left objects alive";
        MakeCounterKey(3);
        m_handles = CountHandles();
    }
    void TearDown() override {
        EXPECT_EQ(Dll().canUnloadNow(), S_OK) << "objects left alive";
        // A thread that another test's worker ended closes its handle as it goes, so a count that
        // is high is read again for up to a second; a leaked handle stays.
        int handles = CountHandles();
        for (int i = 0; i < 20 && handles > m_handles + m_handleMargin; ++i) {
            Sleep(50);
            handles = CountHandles();
        }
        if (m_handleMargin == 0) {
            EXPECT_EQ(handles, m_handles) << "handles left open";
        } else {
            EXPECT_LE(handles, m_handles + m_handleMargin) << "handles left open";
        }
        RemoveCounterKey();
    }

    // For a test whose first run of something makes the platform open a handle of its own for
    // the rest of the process: counted from after that first run.
    void CountHandlesFromHere() { m_handles = CountHandles(); }
    // For a test whose count is taken while the platform's own threads (a second process's,
    // Wine's) come and go: up to `margin` more handles at the end are not a leak. Such a test
    // repeats its cycle more often than the margin, so a handle lost per cycle still shows.
    void AllowHandleMargin(int margin) { m_handleMargin = margin; }

  private:
    int m_handles = 0;
    int m_handleMargin = 0;
};

// Counts what reaches it; answers no interface of its own.
struct FakeOuter : IUnknown {
    std::atomic<int> queries{0}, addRefs{0}, releases{0};
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        ++queries;
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++addRefs + 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1 - ++releases; }
};

struct ClassObjectCase {
    const char* name;
    const CLSID* clsid;
    const IID* iid;
    HRESULT expected;
};

TEST_F(CameraTest, ClassObjectAnswersOnlyItsClassAndTheFactoryInterfaces) {
    const ClassObjectCase cases[] = {
        {"factory", &CLSID_LingavoxCapture, &IID_IClassFactory, S_OK},
        {"unknown", &CLSID_LingavoxCapture, &IID_IUnknown, S_OK},
        {"filter interface", &CLSID_LingavoxCapture, &IID_IBaseFilter, E_NOINTERFACE},
        {"other class", &CLSID_VideoInputDeviceCategory, &IID_IClassFactory,
         CLASS_E_CLASSNOTAVAILABLE},
        // The interface is checked before the class.
        {"other class, wrong interface", &CLSID_VideoInputDeviceCategory, &IID_IBaseFilter,
         E_NOINTERFACE},
    };
    for (const ClassObjectCase& c : cases) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(Dll().getClassObject(*c.clsid, *c.iid, &out), c.expected) << c.name;
        if (c.expected == S_OK) {
            ASSERT_NE(out, nullptr) << c.name;
            EXPECT_EQ(Dll().canUnloadNow(), S_FALSE) << c.name << ": a factory is alive";
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr) << c.name;
        }
    }
}

struct CreateCase {
    const char* name;
    bool aggregated;
    const IID* iid;
    HRESULT expected;
};

TEST_F(CameraTest, FactoryCreatesWhatTheFilterOffersAndLeavesNothingBehindOtherwise) {
    FakeOuter outer;
    const CreateCase cases[] = {
        {"filter", false, &IID_IBaseFilter, S_OK},
        {"marker interface", false, &IID_IYCSource, S_OK},
        // The filter is built and destroyed again: the counter rises and falls.
        {"pin's interface", false, &IID_IKsPropertySet, E_NOINTERFACE},
        {"aggregated, inner unknown", true, &IID_IUnknown, S_OK},
        {"aggregated, other interface", true, &IID_IBaseFilter, E_NOINTERFACE},
    };
    for (const CreateCase& c : cases) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(CreateCamera(*c.iid, &out, c.aggregated ? &outer : nullptr), c.expected)
            << c.name;
        if (c.expected == S_OK) {
            ASSERT_NE(out, nullptr) << c.name;
            EXPECT_EQ(ReadCounter(), 4u) << c.name;
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr) << c.name;
        }
        EXPECT_EQ(ReadCounter(), 3u) << c.name;
    }
    qz::ComPtr<IClassFactory> factory;
    ASSERT_EQ(Dll().getClassObject(CLSID_LingavoxCapture, IID_IClassFactory, factory.put_void()),
              S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, nullptr), E_POINTER);
}

TEST_F(CameraTest, ModuleStaysWhileAFactoryAFilterOrAServerLockLives) {
    {
        qz::ComPtr<IClassFactory> factory;
        ASSERT_EQ(
            Dll().getClassObject(CLSID_LingavoxCapture, IID_IClassFactory, factory.put_void()),
            S_OK);
        EXPECT_EQ(Dll().canUnloadNow(), S_FALSE);
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    }
    EXPECT_EQ(Dll().canUnloadNow(), S_FALSE) << "server lock";
    {
        qz::ComPtr<IClassFactory> factory;
        ASSERT_EQ(
            Dll().getClassObject(CLSID_LingavoxCapture, IID_IClassFactory, factory.put_void()),
            S_OK);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    }
    EXPECT_EQ(Dll().canUnloadNow(), S_OK);
    {
        qz::ComPtr<IBaseFilter> filter = NewCamera();
        ASSERT_TRUE(filter);
        EXPECT_EQ(Dll().canUnloadNow(), S_FALSE) << "filter";
    }
    EXPECT_EQ(Dll().canUnloadNow(), S_OK);
}

TEST_F(CameraTest, DllMainIsExportedAndAnswersTrueForEveryReason) {
    using DllMainFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
    const auto dllMain = reinterpret_cast<DllMainFn>(
        reinterpret_cast<void*>(GetProcAddress(Dll().module, "DllMain")));
    ASSERT_NE(dllMain, nullptr);
    const DWORD reasons[] = {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH,
                             DLL_PROCESS_DETACH};
    for (DWORD reason : reasons) {
        EXPECT_TRUE(dllMain(Dll().module, reason, nullptr)) << "reason " << reason;
    }
    // Still a working module afterwards.
    EXPECT_TRUE(NewCamera());
}

// The resources a host and an installer read: version 1.0.0.0 and the manifest (resource 2) that
// asks for the caller's rights without UI access.
TEST_F(CameraTest, ModuleCarriesItsVersionAndManifest) {
    auto resource = [](LPCWSTR name, LPCWSTR type) -> std::string {
        HRSRC found = FindResourceW(Dll().module, name, type);
        if (found == nullptr) return {};
        const char* bytes =
            static_cast<const char*>(LockResource(LoadResource(Dll().module, found)));
        return bytes ? std::string(bytes, SizeofResource(Dll().module, found)) : std::string();
    };
    const std::string manifest = resource(MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos) << manifest;

    const std::string version = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    const DWORD signature = 0xFEEF04BD;
    const size_t at = version.find(std::string(reinterpret_cast<const char*>(&signature), 4));
    ASSERT_NE(at, std::string::npos) << "no fixed version record";
    ASSERT_LE(at + sizeof(VS_FIXEDFILEINFO), version.size());
    VS_FIXEDFILEINFO fixed;
    memcpy(&fixed, version.data() + at, sizeof(fixed));
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0u);
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0u);
}

ULONG CountOf(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

TEST_F(CameraTest, FilterAnswersItsInterfacesWithOneIdentity) {
    qz::ComPtr<IUnknown> identity;
    ASSERT_EQ(CreateCamera(IID_IUnknown, identity.put_void()), S_OK);
    ExpectQueryTable(identity.get(),
                     {
                         {"IUnknown", &IID_IUnknown, true},
                         {"IBaseFilter", &IID_IBaseFilter, true},
                         {"IMediaFilter", &IID_IMediaFilter, true},
                         {"IPersist", &IID_IPersist, true},
                         {"IAMovieSetup", &IID_IAMovieSetup, true},
                         {"IQualityControl", &IID_IQualityControl, true},
                         {"IYCSource", &IID_IYCSource, true},
                         // The pin's interfaces are the pin's.
                         {"IKsPropertySet", &IID_IKsPropertySet, false},
                         {"IAMStreamConfig", &IID_IAMStreamConfig, false},
                         {"IPin", &IID_IPin, false},
                         {"IClassFactory", &IID_IClassFactory, false},
                     },
                     {[&] { return static_cast<LONG>(CountOf(identity.get())); }, identity.get()});
    EXPECT_EQ(identity->QueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
}

TEST_F(CameraTest, AggregatedFilterSendsEveryInterfaceToTheOuterUnknown) {
    FakeOuter outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(CreateCamera(IID_IUnknown, reinterpret_cast<void**>(&inner), &outer), S_OK);
    ASSERT_NE(inner, nullptr);
    const IID* iids[] = {&IID_IBaseFilter, &IID_IMediaFilter, &IID_IAMovieSetup,
                         &IID_IQualityControl, &IID_IYCSource};
    for (const IID* iid : iids) {
        IUnknown* face = nullptr;
        // The inner unknown answers itself; the reference it takes goes to the outer object.
        const int addRefsBefore = outer.addRefs;
        ASSERT_EQ(inner->QueryInterface(*iid, reinterpret_cast<void**>(&face)), S_OK);
        EXPECT_EQ(outer.addRefs, addRefsBefore + 1);
        const int queries = outer.queries, addRefs = outer.addRefs, releases = outer.releases;
        void* other = nullptr;
        EXPECT_EQ(face->QueryInterface(IID_IPin, &other), E_NOINTERFACE);
        face->AddRef();
        face->Release();
        face->Release();  // the one the query took
        EXPECT_EQ(outer.queries, queries + 1);
        EXPECT_EQ(outer.addRefs, addRefs + 1);
        EXPECT_EQ(outer.releases, releases + 2);
    }
    EXPECT_EQ(inner->Release(), 0u);
}

// Takes note of references so a test can see that nothing is kept.
struct FakeSink : IQualityControl {
    std::atomic<int> refs{0};
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter*, Quality) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl*) override { return S_OK; }
};

TEST_F(CameraTest, FilterIdentitySetupQualityAndItsOnePin) {
    qz::ComPtr<IBaseFilter> filter = NewCamera();
    ASSERT_TRUE(filter);

    CLSID clsid = {};
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_LingavoxCapture));

    qz::ComPtr<IAMovieSetup> setup;
    ASSERT_EQ(filter->QueryInterface(IID_IAMovieSetup, setup.put_void()), S_OK);
    EXPECT_EQ(setup->Register(), S_FALSE);
    EXPECT_EQ(setup->Unregister(), S_FALSE);

    qz::ComPtr<IQualityControl> quality;
    ASSERT_EQ(filter->QueryInterface(IID_IQualityControl, quality.put_void()), S_OK);
    FakeSink sink;
    Quality q = {Famine, 500, -10000, 0};
    EXPECT_EQ(quality->Notify(nullptr, q), S_OK);
    EXPECT_EQ(quality->Notify(filter.get(), q), S_OK);
    EXPECT_EQ(quality->SetSink(&sink), S_OK);
    EXPECT_EQ(quality->SetSink(nullptr), S_OK);
    EXPECT_EQ(sink.refs, 0);

    qz::ComPtr<IEnumPins> pins;
    ASSERT_EQ(filter->EnumPins(pins.put()), S_OK);
    qz::ComPtr<IPin> pin;
    ULONG fetched = 0;
    ASSERT_EQ(pins->Next(1, pin.put(), &fetched), S_OK);
    qz::ComPtr<IPin> more;
    EXPECT_EQ(pins->Next(1, more.put(), &fetched), S_FALSE) << "exactly one pin";
    PIN_INFO info = {};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"Output");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    EXPECT_EQ(info.pFilter, filter.get());
    if (info.pFilter != nullptr) info.pFilter->Release();

    qz::ComPtr<IPin> found;
    ASSERT_EQ(filter->FindPin(L"Output", found.put()), S_OK);
    EXPECT_EQ(found.get(), pin.get());
    qz::ComPtr<IPin> none;
    EXPECT_EQ(filter->FindPin(L"Input", none.put()), VFW_E_NOT_FOUND);
}

// A life of the camera as seen in the registry: '+' creates one, '-' releases the oldest,
// a number stores that value from outside; `after` is the value expected after each step.
struct CounterCase {
    const char* name;
    bool key;
    std::optional<DWORD> initial;
    std::vector<std::string> steps;
    std::vector<std::optional<DWORD>> after;
};

TEST_F(CameraTest, UsageCounterFollowsTheCamerasAlive) {
    const CounterCase cases[] = {
        {"value missing", true, std::nullopt, {"+", "-"}, {1u, 0u}},
        {"value 3", true, 3u, {"+", "+", "-", "-"}, {4u, 5u, 4u, 3u}},
        {"reset from outside", true, 3u, {"+", "0", "-"}, {4u, 0u, 0u}},
        {"wraps", true, 4294967295u, {"+", "-"}, {0u, 0u}},
        {"no key", false, std::nullopt, {"+", "-"}, {std::nullopt, std::nullopt}},
    };
    for (const CounterCase& c : cases) {
        if (c.key) {
            MakeCounterKey(c.initial);
        } else {
            RemoveCounterKey();
        }
        std::vector<IBaseFilter*> alive;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const std::string& step = c.steps[i];
            if (step == "+") {
                IBaseFilter* f = nullptr;
                ASSERT_EQ(CreateCamera(IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK)
                    << c.name;
                alive.push_back(f);
            } else if (step == "-") {
                alive.front()->Release();
                alive.erase(alive.begin());
            } else {
                WriteCounter(std::stoul(step));
            }
            EXPECT_EQ(ReadCounter(), c.after[i]) << c.name << ", step " << i;
        }
        EXPECT_EQ(CounterKeyExists(), c.key) << c.name << ": the key is never created";
    }
}

// Regression: an object of another kind under a channel name (here an event under the mutex's
// name) made every creation fail with E_UNEXPECTED, and the application reported a broken camera.
// The camera is created, counts as alive, and goes without leaving anything behind.
TEST_F(CameraTest, SquattedChannelNameStillGivesACamera) {
    Handle squatter(CreateEventW(nullptr, FALSE, FALSE, L"QZOrvenak_Read"));
    ASSERT_TRUE(squatter);
    qz::ComPtr<IBaseFilter> filter;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(CreateCamera(IID_IBaseFilter, filter.put_void()), S_OK);
    std::printf("creation with the mutex's name squatted: %llu ms\n", GetTickCount64() - start);
    ASSERT_TRUE(filter);
    EXPECT_EQ(ReadCounter(), 4u);
    filter.reset();
    EXPECT_EQ(ReadCounter(), 3u);
    EXPECT_EQ(Dll().canUnloadNow(), S_OK) << "nothing left alive";
}

// Holds a named mutex on a thread of its own (a mutex is recursive for its owning thread, so the
// test's own thread would not be kept out) until the holder goes.
class MutexHolder {
  public:
    explicit MutexHolder(const wchar_t* name) : m_name(name) {
        m_thread = std::thread([this] {
            Handle mutex(CreateMutexW(nullptr, FALSE, m_name));
            WaitForSingleObject(mutex.get(), INFINITE);
            SetEvent(m_held.get());
            WaitForSingleObject(m_release.get(), 60000);
            ReleaseMutex(mutex.get());
        });
        WaitForSingleObject(m_held.get(), 30000);
    }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;
    ~MutexHolder() {
        SetEvent(m_release.get());
        m_thread.join();
    }

  private:
    const wchar_t* m_name;
    Handle m_held{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Handle m_release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread m_thread;
};

// Regression: any program holding the counter's mutex added 3 s to every creation and every last
// release, on the application's thread. The wait is 100 ms now; the update then goes ahead
// unguarded, so the counter still follows the cameras.
TEST_F(CameraTest, HeldCounterMutexDelaysCreationAndReleaseOnlyBriefly) {
    const MutexHolder holder(L"QZOrvenak_CameraStartup");
    qz::ComPtr<IBaseFilter> filter;
    const ULONGLONG created = GetTickCount64();
    ASSERT_EQ(CreateCamera(IID_IBaseFilter, filter.put_void()), S_OK);
    const ULONGLONG creationMs = GetTickCount64() - created;
    EXPECT_EQ(ReadCounter(), 4u);
    const ULONGLONG released = GetTickCount64();
    filter.reset();
    const ULONGLONG releaseMs = GetTickCount64() - released;
    EXPECT_EQ(ReadCounter(), 3u);
    std::printf("with the counter's mutex held: creation %llu ms, last release %llu ms\n",
                creationMs, releaseMs);
    // 100 ms of waiting each; the margin is for a loaded machine, far below the 3 s of before.
    EXPECT_LT(creationMs, 1500u);
    EXPECT_LT(releaseMs, 1500u);
}

// The counter's mutex carries the same access list as the channel's objects. It exists only
// during an update, so it is caught by opening it while cameras come and go on another thread.
TEST_F(CameraTest, CounterMutexCarriesTheAccessList) {
    std::atomic<bool> done{false};
    std::thread cameras([&done] {
        for (int i = 0; i < 2000 && !done; ++i) qz::ComPtr<IBaseFilter> filter = NewCamera();
    });
    Handle mutex;
    const ULONGLONG end = GetTickCount64() + 20000;
    while (!mutex && GetTickCount64() < end) {
        mutex.reset(OpenMutexW(READ_CONTROL, FALSE, L"QZOrvenak_CameraStartup"));
    }
    done = true;
    cameras.join();
    ASSERT_TRUE(mutex) << "no update was caught";
    EXPECT_EQ(DescribeAccessList(mutex.get()), IntendedAccessList(MUTEX_ALL_ACCESS));
    mutex.reset();
    EXPECT_EQ(ReadCounter(), 3u);

    qz::ComPtr<IBaseFilter> filter = NewCamera();
    EXPECT_TRUE(filter) << "the failure left nothing behind that blocks the next camera";
}

TEST_F(CameraTest, ReleasingTheLastReferenceClosesTheChannel) {
    auto channelOpen = [] {
        return bool(Handle(OpenMutexW(SYNCHRONIZE, FALSE, L"QZOrvenak_Read")));
    };
    ASSERT_FALSE(channelOpen()) << "another program holds the channel";
    {
        qz::ComPtr<IBaseFilter> first = NewCamera();
        qz::ComPtr<IBaseFilter> second = NewCamera();
        ASSERT_TRUE(first && second);
        first.reset();
        EXPECT_TRUE(channelOpen()) << "the second camera still reads";
    }
    // The pin went with the filter and destroyed its reader with every handle it held.
    EXPECT_FALSE(channelOpen());
    EXPECT_EQ(ReadCounter(), 3u);
}

constexpr int kRoundsPerWorker = 40;

void CreateAndReleaseRounds() {
    for (int i = 0; i < kRoundsPerWorker; ++i) {
        qz::ComPtr<IBaseFilter> filter = NewCamera();
        if (!filter) ADD_FAILURE() << "creation failed in round " << i;
    }
}

// Lost updates between concurrent read-change-write sequences would leave the counter off.
TEST_F(CameraTest, ConcurrentCamerasInTwoProcessesLeaveTheCounterWhereItWas) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    // Four threads here and two in a second process create and release cameras at once.
    const auto round = [&self] {
        std::wstring command = L"\"" + std::wstring(self) +
                               L"\" --gtest_filter=CounterChild.CreatesAndReleasesCameras";
        SetEnvironmentVariableW(L"QZ_COUNTER_CHILD", L"1");
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION child = {};
        ASSERT_TRUE(StartProcess(command, FALSE, &startup, &child)) << GetLastError();
        const Handle childThread(child.hThread), childProcess(child.hProcess);
        SetEnvironmentVariableW(L"QZ_COUNTER_CHILD", nullptr);

        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i) workers.emplace_back(CreateAndReleaseRounds);
        for (std::thread& w : workers) w.join();

        ASSERT_EQ(WaitForSingleObject(childProcess.get(), 120000), WAIT_OBJECT_0);
        DWORD code = 1;
        GetExitCodeProcess(childProcess.get(), &code);
        EXPECT_EQ(code, 0u) << "the second process failed";
    };
    // The first such round in a process leaves one handle open now and then, and later rounds
    // never add one (measured: none over six more rounds in one process), so a leak per round
    // is what the count looks for: it starts after a first round. Once in a loaded run a later
    // round was seen one handle up, held by the platform for a moment, so the count allows one
    // and judges four rounds: a handle lost per round ends at least three over the margin.
    constexpr int kCountedRounds = 4;
    round();
    CountHandlesFromHere();
    AllowHandleMargin(1);
    MakeCounterKey(10);
    for (int i = 0; i < kCountedRounds; ++i) {
        round();
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(ReadCounter(), 10u);
}

// The second process of the test above; does nothing when run on its own.
TEST(CounterChild, CreatesAndReleasesCameras) {
    if (GetEnvironmentVariableW(L"QZ_COUNTER_CHILD", nullptr, 0) == 0) {
        GTEST_SKIP() << "runs only as the second process of the concurrency test";
    }
    ASSERT_TRUE(Dll().Complete());
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back(CreateAndReleaseRounds);
    for (std::thread& w : workers) w.join();
}

}  // namespace
}  // namespace qz_test
