/*
 * Runs a test's call-back on the source's streaming thread, at the moment the source calls
 * downstream. Receive arrives at the sink directly; GetBuffer arrives because GetAllocator hands
 * out a wrapper around FakeSink's allocator. Both lead to RunIfArmed, which does nothing until a
 * test has called Arm. The test then waits on two events, one set on entry and one on return, and
 * reads the results after the second. The table at the end lists calls for such a call-back to
 * make, with the answers due while a stop is waiting.
 */
#include "tests/dshow_base/reentry.h"

#include <cstring>

#include "dshow_base/media_type.h"
#include "tests/support/handle_count.h"

namespace qz_test {

ForwardingAllocator::~ForwardingAllocator() {
    if (m_inner != nullptr) m_inner->Release();
}

// The new allocator is referenced before the old one is released, so setting the same one again
// cannot destroy it. Null just lets go.
void ForwardingAllocator::SetInner(IMemAllocator* inner) {
    if (inner != nullptr) inner->AddRef();
    if (m_inner != nullptr) m_inner->Release();
    m_inner = inner;
}

HRESULT STDMETHODCALLTYPE ForwardingAllocator::QueryInterface(REFIID riid, void** ppv) {
    const HRESULT hr =
        QueryStackObject(static_cast<IMemAllocator*>(this), IID_IMemAllocator, riid, ppv);
    if (SUCCEEDED(hr)) AddRef();
    return hr;
}

// This and the other forwarding calls need an inner allocator, so they are valid only between the
// sink's GetAllocator and DropAllocators.
HRESULT STDMETHODCALLTYPE ForwardingAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                                             ALLOCATOR_PROPERTIES* pActual) {
    return m_inner->SetProperties(pRequest, pActual);
}

HRESULT STDMETHODCALLTYPE ForwardingAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    return m_inner->GetProperties(pProps);
}

HRESULT STDMETHODCALLTYPE ForwardingAllocator::Commit() {
    return m_inner->Commit();
}

HRESULT STDMETHODCALLTYPE ForwardingAllocator::Decommit() {
    return m_inner->Decommit();
}

HRESULT STDMETHODCALLTYPE ForwardingAllocator::GetBuffer(IMediaSample** ppBuffer,
                                                         REFERENCE_TIME* pStartTime,
                                                         REFERENCE_TIME* pEndTime, DWORD dwFlags) {
    // Runs before a buffer is asked for, so the call-back holds up no sample of this call. It must
    // not drop the allocators, since the inner one is used right after it.
    m_sink->RunIfArmed(CallOut::GetBuffer);
    return m_inner->GetBuffer(ppBuffer, pStartTime, pEndTime, dwFlags);
}

HRESULT STDMETHODCALLTYPE ForwardingAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    return m_inner->ReleaseBuffer(pBuffer);
}

// Both events are manual-reset: once set they stay set until the next Arm, so a test may wait late
// or more than once.
ReentrantSink::ReentrantSink()
    : m_allocator(this),
      m_entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

// Call it while no call-back is running, since it replaces the function. waitTimedOut is not
// cleared here, so one timeout stays visible for the rest of the sink's life.
void ReentrantSink::Arm(CallOut where, HANDLE waitFor, std::function<HRESULT()> callback,
                        bool repeat) {
    m_where = where;
    m_repeat = repeat;
    m_waitFor = waitFor;
    m_callback = std::move(callback);
    ResetEvent(m_entered.get());
    ResetEvent(m_done.get());
    result = E_PENDING;
    // Set last, so that a call out which finds it true also finds the new call-back and the events
    // already reset.
    m_armed = true;
}

bool ReentrantSink::WaitEntered(DWORD boundMs) {
    return WaitForSingleObject(m_entered.get(), boundMs) == WAIT_OBJECT_0;
}

// With a bound of 0 this only polls, which is how a test shows that the call-back had returned
// before Stop did.
bool ReentrantSink::WaitDone(DWORD boundMs) {
    return WaitForSingleObject(m_done.get(), boundMs) == WAIT_OBJECT_0;
}

void ReentrantSink::RunIfArmed(CallOut where) {
    // The kind is compared first, so a Receive does not use up an arming meant for GetBuffer.
    // Without repeat, the exchange disarms before the call-back runs, so it runs once even if it
    // causes another call out.
    if (where != m_where || !(m_repeat ? m_armed.load() : m_armed.exchange(false))) return;
    threadId = GetCurrentThreadId();
    SetEvent(m_entered.get());
    if (m_waitFor != nullptr) {
        // A timeout is recorded and the call-back still runs, so a test that never sets the event
        // fails instead of hanging.
        if (WaitForSingleObject(m_waitFor, 10000) != WAIT_OBJECT_0) waitTimedOut = true;
        // Room for the stop to get from raising its request to its wait for this thread.
        Sleep(100);
    }
    // Taken after the wait, so callMs covers the call-back alone. The unsigned difference survives
    // the counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms.
    const DWORD start = GetTickCount();
    result = m_callback();
    callMs = GetTickCount() - start;
    // Set after result and callMs are stored, so whoever sees the event reads finished values.
    SetEvent(m_done.get());
}

STDMETHODIMP ReentrantSink::Receive(IMediaSample* pSample) noexcept {
    RunIfArmed(CallOut::Receive);
    return FakeSink::Receive(pSample);
}

STDMETHODIMP ReentrantSink::GetAllocator(IMemAllocator** ppAllocator) noexcept {
    IMemAllocator* inner = nullptr;
    const HRESULT hr = FakeSink::GetAllocator(&inner);
    if (FAILED(hr)) return hr;
    m_allocator.SetInner(inner);
    // SetInner took its own reference, so the one from FakeSink is given back; the caller's
    // reference is on the wrapper instead.
    inner->Release();
    *ppAllocator = &m_allocator;
    m_allocator.AddRef();
    return S_OK;
}

// The wrapper and FakeSink each hold on to the real allocator, so both must let go. Call it once
// the source is disconnected and no longer uses the wrapper.
void ReentrantSink::DropAllocators() {
    m_allocator.SetInner(nullptr);
    DropOwnAllocator();
}

// The order matters: the concurrency test calls the first six by index and expects S_OK whatever
// the source is doing, so state changes belong after them.
const SourceQuery kSourceQueries[9] = {
    {"QueryAccept",
     [](IBaseFilter*, IPin* pin, const AM_MEDIA_TYPE& connection) {
         return pin->QueryAccept(&connection);
     },
     S_OK},
    {"ConnectionMediaType",
     [](IBaseFilter*, IPin* pin, const AM_MEDIA_TYPE&) {
         AM_MEDIA_TYPE mt;
         const HRESULT hr = pin->ConnectionMediaType(&mt);
         if (SUCCEEDED(hr)) FreeMediaType(mt);
         return hr;
     },
     S_OK},
    {"GetState",
     [](IBaseFilter* filter, IPin*, const AM_MEDIA_TYPE&) {
         // A timeout of 0 asks for the state as it is, without waiting for a change to finish.
         FILTER_STATE state;
         return filter->GetState(0, &state);
     },
     S_OK},
    {"EnumMediaTypesNext",
     [](IBaseFilter*, IPin* pin, const AM_MEDIA_TYPE&) {
         qz::ComPtr<IEnumMediaTypes> types;
         HRESULT hr = pin->EnumMediaTypes(types.put());
         if (FAILED(hr)) return hr;
         AM_MEDIA_TYPE* mt = nullptr;
         ULONG fetched = 0;
         hr = types->Next(1, &mt, &fetched);
         if (mt != nullptr) DeleteMediaType(mt);
         // Next answers S_FALSE when it has fewer types than asked for, which is still a success
         // code, so S_OK and the count are both required.
         return hr == S_OK && fetched == 1 ? S_OK : E_FAIL;
     },
     S_OK},
    {"QueryFilterInfo",
     [](IBaseFilter* filter, IPin*, const AM_MEDIA_TYPE&) {
         FILTER_INFO info;
         const HRESULT hr = filter->QueryFilterInfo(&info);
         // The graph pointer comes with a reference that the caller must release; it is null for a
         // filter that has joined no graph.
         if (SUCCEEDED(hr) && info.pGraph != nullptr) info.pGraph->Release();
         return hr;
     },
     S_OK},
    {"FindPin",
     [](IBaseFilter* filter, IPin*, const AM_MEDIA_TYPE&) {
         qz::ComPtr<IPin> found;
         return filter->FindPin(L"Output", found.put());
     },
     S_OK},
    // The stop already in progress will finish the job.
    {"Stop", [](IBaseFilter* filter, IPin*, const AM_MEDIA_TYPE&) { return filter->Stop(); }, S_OK},
    {"Pause", [](IBaseFilter* filter, IPin*, const AM_MEDIA_TYPE&) { return filter->Pause(); },
     VFW_E_WRONG_STATE},
    // Not stopped until the thread has ended, so the connection stays.
    {"Disconnect", [](IBaseFilter*, IPin* pin, const AM_MEDIA_TYPE&) { return pin->Disconnect(); },
     VFW_E_NOT_STOPPED},
};

}  // namespace qz_test
