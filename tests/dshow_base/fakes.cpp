/*
 * Supplies the thread, event and reference behaviour of the test fakes. The watchdog polls a time
 * stamp from its own thread and ends the process when the stamp grows too old. The graph stores
 * posted events under a lock and hands out copies, so filter threads can post while a test reads.
 * The sink checks each sample before it blocks or refuses, and the outer object passes unknown
 * interfaces to its inner one.
 */
#include "tests/dshow_base/fakes.h"

#include <cstdio>

#include "tests/dshow_base/test_source.h"

namespace qz_test {

Watchdog::Watchdog(const char* what, DWORD boundMs)
    : m_what(what), m_boundMs(boundMs), m_last(GetTickCount()) {
    // Started in the body, once the members that the thread reads are set.
    m_thread = std::thread([this] {
        while (!m_done) {
            Sleep(50);
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
            // gives 32 ms.
            if (GetTickCount() - m_last.load() > m_boundMs) {
                std::fprintf(stderr, "WATCHDOG: %s made no progress for %lu ms; aborting\n", m_what,
                             static_cast<unsigned long>(m_boundMs));
                std::fflush(stderr);
                // Ends the process without running destructors, which could wait on the very
                // threads that hang.
                TerminateProcess(GetCurrentProcess(), 3);
            }
        }
    });
}

Watchdog::~Watchdog() {
    // Must come before the join, or the loop would never end. The join can take about one 50 ms
    // sleep.
    m_done = true;
    m_thread.join();
}

HRESULT STDMETHODCALLTYPE FakeGraph::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFilterGraph)) {
        *ppv = static_cast<IFilterGraph*>(this);
    } else if (IsEqualIID(riid, IID_IMediaEventSink)) {
        *ppv = static_cast<IMediaEventSink*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeGraph::Notify(long code, LONG_PTR p1, LONG_PTR p2) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back({code, p1, p2});
    return S_OK;
}

std::vector<Event> FakeGraph::Events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

FakeSink::FakeSink() : m_never(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

HRESULT FakeSink::OnReceive(IMediaSample* pSample, LONG index) noexcept {
    if (!m_sequence.Follows(pSample)) badSamples++;
    const DWORD block = blockMs.load();
    if (block != 0) WaitForSingleObject(m_never.get(), block);
    // The refusal applies to one receive number; the default of -1 for refuseAt is meant to match
    // none.
    return index == refuseAt.load() ? refuseCode.load() : S_OK;
}

HRESULT STDMETHODCALLTYPE Outer::QueryInterface(REFIID riid, void** ppv) {
    queries++;
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    // Everything else is the inner object's.
    return inner != nullptr ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
}

}  // namespace qz_test
