// Class objects: DllGetClassObject, the class factory's CreateInstance and LockServer,
// DllCanUnloadNow and the entry routine, driven by the test program's factory table.
#include <gtest/gtest.h>

#include "tests/dshow_base/factory_table.h"
#include "tests/dshow_base/fakes.h"
#include "tests/dshow_base/test_source.h"

namespace qz_test {
namespace {

using ClassObjects = ComTest;

// Matches no entry of the factory table.
const CLSID kUnknownClsid = {
    0x6b1a3f52, 0x0c9e, 0x4d71, {0x9b, 0x5a, 0x2e, 0x8c, 0x41, 0xd7, 0xa9, 0x04}};

// Each row names a class and an interface to ask for. Failing rows must null the out-pointer;
// successful ones must yield a class factory holding exactly one reference.
TEST_F(ClassObjects, DllGetClassObjectTable) {
    struct {
        const char* what;
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } const cases[] = {
        {"factory", &CLSID_TestSource, &IID_IClassFactory, S_OK},
        {"unknown", &CLSID_TestSource, &IID_IUnknown, S_OK},
        {"other interface", &CLSID_TestSource, &IID_IBaseFilter, E_NOINTERFACE},
        {"other class", &CLSID_FilterGraph, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        // The interface is tested before the class is looked up.
        {"both wrong", &kUnknownClsid, &IID_IBaseFilter, E_NOINTERFACE},
        {"class differing in its last byte", &kUnknownClsid, &IID_IUnknown,
         CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const auto& c : cases) {
        // A non-null start value, so that a failing call which does not clear the pointer is
        // caught.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, &p), c.expected) << c.what;
        if (c.expected != S_OK) {
            EXPECT_EQ(p, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(p, nullptr);
        // Whatever was asked for, the pointer is the factory's IClassFactory.
        IClassFactory* factory = nullptr;
        ASSERT_EQ(static_cast<IUnknown*>(p)->QueryInterface(IID_IClassFactory,
                                                            reinterpret_cast<void**>(&factory)),
                  S_OK);
        EXPECT_EQ(static_cast<void*>(factory), p) << c.what;
        factory->Release();
        // The count went from 1 to 2 with the QueryInterface above and back to 1 with the
        // factory's Release, so this one must leave 0.
        EXPECT_EQ(static_cast<IUnknown*>(p)->Release(), 0u) << "handed out with one reference";
    }
    EXPECT_EQ(DllGetClassObject(CLSID_TestSource, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ClassObjects, FactoryQueryInterface) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(
        DllGetClassObject(CLSID_TestSource, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    void* p = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(factory));
    // Gives back the reference obtained through p, which is the same object; the one from
    // DllGetClassObject lasts until the end of the test.
    factory->Release();
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->QueryInterface(IID_IBaseFilter, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    factory->Release();
}

// Runs CreateInstance over success, aggregation and the failing creation functions. The destroyed
// column tells a refusal made before anything was created (0) from an object that was made and had
// to be thrown away again (1).
TEST_F(ClassObjects, CreateInstanceTable) {
    // Lives on the stack, which works because its Release only counts and never deletes.
    Outer outer;
    struct {
        const char* what;
        const CLSID* clsid;
        IUnknown* outer;
        const IID* iid;
        HRESULT expected;
        int destroyed;  // test sources created and destroyed by the call
    } const cases[] = {
        {"filter", &CLSID_TestSource, nullptr, &IID_IBaseFilter, S_OK, 0},
        {"interface the filter lacks", &CLSID_TestSource, nullptr, &IID_IPin, E_NOINTERFACE, 1},
        {"aggregated for IUnknown", &CLSID_TestSource, &outer, &IID_IUnknown, S_OK, 0},
        {"aggregated for another interface", &CLSID_TestSource, &outer, &IID_IBaseFilter,
         E_NOINTERFACE, 0},
        {"creation fails with a code", &CLSID_FailsWithCode, nullptr, &IID_IUnknown,
         kCreationFailure, 0},
        {"creation answers null with success", &CLSID_NullWithSuccess, nullptr, &IID_IUnknown,
         E_OUTOFMEMORY, 0},
        {"creation answers an object with a failure", &CLSID_ObjectWithFailure, nullptr,
         &IID_IUnknown, kCreationFailure, 1},
    };
    for (const auto& c : cases) {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(
            DllGetClassObject(*c.clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK)
            << c.what;
        const int destroyed = TestSource::s_destroyed;
        // Read while the factory is alive, so the factory is in both numbers and a difference
        // after a failed call means an object left behind.
        const LONG live = CBaseObject::ObjectsActive();
        void* p = reinterpret_cast<void*>(1);
        // The code from a failing creation function passes through unchanged, while a null object
        // with a success code has to become E_OUTOFMEMORY, since the caller would otherwise get
        // S_OK and no object.
        EXPECT_EQ(factory->CreateInstance(c.outer, *c.iid, &p), c.expected) << c.what;
        EXPECT_EQ(TestSource::s_destroyed - destroyed, c.destroyed) << c.what;
        if (c.expected == S_OK) {
            ASSERT_NE(p, nullptr) << c.what;
            // The caller holds the only reference. For the aggregated row this works only if the
            // pointer is the inner object's own unknown, as a delegating one would answer with the
            // outer's count.
            EXPECT_EQ(static_cast<IUnknown*>(p)->Release(), 0u) << c.what;
        } else {
            EXPECT_EQ(p, nullptr) << c.what;
            EXPECT_EQ(CBaseObject::ObjectsActive(), live) << c.what << ": nothing left alive";
        }
        // Repeated for every row: even the classes whose creation fails answer E_POINTER here, so
        // the pointer check comes before the creation's result.
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
        factory->Release();
    }
}

// Factory, filter and server lock are taken in overlapping turns and dropped one by one, so that
// at each check exactly one of them is left to keep the module loaded.
TEST_F(ClassObjects, CanUnloadOnlyWithoutFactoriesFiltersAndLocks) {
    // Anything still alive from before would make the later answers meaningless, so the test stops
    // here in that case.
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(
        DllGetClassObject(CLSID_TestSource, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a factory lives";
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
              S_OK);
    // Taken while the factory lives, which is released right after: the lock belongs to the module
    // and must outlast the factory that set it.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a filter lives";
    filter->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a server lock is held";
    // A fresh factory undoes the lock that the first one took, which works only because the lock
    // count is shared by all factories.
    ASSERT_EQ(
        DllGetClassObject(CLSID_TestSource, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(EntryPoint, KeepsTheInstanceCallsInitRoutinesAndAnswersTrue) {
    HINSTANCE self = GetModuleHandleW(nullptr);
    // The record is global, so calls from earlier would spoil the count of 2 below.
    g_initCalls.clear();
    EXPECT_TRUE(DllEntryPoint(self, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(g_hInst, self);
    // The two thread notifications sit between attach and detach, and must answer TRUE without
    // running an init routine.
    EXPECT_TRUE(DllEntryPoint(self, DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(DllEntryPoint(self, DLL_THREAD_DETACH, nullptr));
    EXPECT_TRUE(DllEntryPoint(self, DLL_PROCESS_DETACH, nullptr));
    ASSERT_EQ(g_initCalls.size(), 2u) << "only the entry with an init routine, once each way";
    EXPECT_TRUE(g_initCalls[0].loading);
    EXPECT_TRUE(IsEqualCLSID(g_initCalls[0].clsid, CLSID_WithInit));
    EXPECT_FALSE(g_initCalls[1].loading);
    EXPECT_TRUE(IsEqualCLSID(g_initCalls[1].clsid, CLSID_WithInit));
}

}  // namespace
}  // namespace qz_test
