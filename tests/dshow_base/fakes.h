// Hand-written COM fakes and helpers for the layer's tests: a graph that records the events a
// filter posts, an input pin that stands in for a downstream filter, an outer object for
// aggregation, a watchdog, and the fixture that checks the live-object count.
#pragma once

#include <dshow.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dshow_base/streams.h"
#include "tests/dshow_base/test_source.h"
#include "tests/support/owners.h"
#include "tests/support/sink_pin.h"

namespace qz_test {

// COM initialised for the test, and the module's live-object count back at its start after it.
class ComTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(m_com.hr()));
        m_objectsAtStart = CBaseObject::ObjectsActive();
    }
    void TearDown() override {
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_objectsAtStart) << "live objects leaked";
    }

  private:
    qz::ComApartment m_com{COINIT_MULTITHREADED};
    LONG m_objectsAtStart = 0;
};

// Aborts the process with a message when Kick has not been called for boundMs. For tests that
// must never hang: the bound is generous and is no statement about speed.
class Watchdog {
  public:
    Watchdog(const char* what, DWORD boundMs);
    ~Watchdog();
    void Kick() { m_last = GetTickCount(); }

  private:
    const char* m_what;
    DWORD m_boundMs;
    std::atomic<DWORD> m_last;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Base for fakes that live on the stack or in a fixture: counts references, never deletes.
class FakeRefs {
  public:
    LONG Refs() const { return m_refs; }

  protected:
    ULONG DoAddRef() { return static_cast<ULONG>(++m_refs); }
    ULONG DoRelease() { return static_cast<ULONG>(--m_refs); }
    std::atomic<LONG> m_refs{0};
};

struct Event {
    long code;
    LONG_PTR p1;
    LONG_PTR p2;
};

// An IFilterGraph that only answers IMediaEventSink, recording what is posted.
class FakeGraph : public IFilterGraph, public IMediaEventSink, public FakeRefs {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
    HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR, IBaseFilter**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Reconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Disconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Notify(long code, LONG_PTR p1, LONG_PTR p2) override;

    std::vector<Event> Events();

  private:
    std::mutex m_lock;
    std::vector<Event> m_events;
};

// The layer's downstream: the tests' SinkPin, whose Receive can be told to refuse one sample or
// to block each for a while, and which checks every sample against a fresh run of TestStream.
class FakeSink : public SinkPin, public FakeRefs {
  public:
    FakeSink();

    STDMETHODIMP_(ULONG) AddRef() noexcept override { return DoAddRef(); }
    STDMETHODIMP_(ULONG) Release() noexcept override { return DoRelease(); }

    // Set by tests.
    std::atomic<LONG> refuseAt{-1};  // Receive number answered with refuseCode
    std::atomic<HRESULT> refuseCode{S_FALSE};
    std::atomic<DWORD> blockMs{0};  // each Receive blocks this long

    // Read by tests.
    // Samples whose contents, times or order were not as a fresh run of TestStream makes them:
    // the first sample after ExpectNewRun is frame 0.
    std::atomic<int> badSamples{0};
    void ExpectNewRun() { m_sequence.ExpectNewRun(); }

  protected:
    HRESULT OnReceive(IMediaSample* pSample, LONG index) noexcept override;

  private:
    SampleSequence m_sequence;
    Handle m_never;  // never set: Receive's block is a wait on it with a timeout
};

// An outer object aggregating an inner one; counts the calls that reach it.
class Outer : public IUnknown, public FakeRefs {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override {
        addRefs++;
        return DoAddRef();
    }
    ULONG STDMETHODCALLTYPE Release() override {
        releases++;
        return DoRelease();
    }
    IUnknown* inner = nullptr;  // the inner's non-delegating unknown, counted
    int queries = 0;
    int addRefs = 0;
    int releases = 0;
};

// Counted references of a COM object, read by an AddRef/Release pair.
inline ULONG RefsOf(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

}  // namespace qz_test
