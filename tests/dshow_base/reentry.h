// A downstream pin that calls back into its source from inside the source's streaming thread:
// from Receive, or from GetBuffer of the allocator it hands out. Used against the layer's test
// source and against the real camera.
#pragma once

#include <dshow.h>
#include <windows.h>

#include <atomic>
#include <functional>

#include "tests/dshow_base/fakes.h"
#include "tests/support/handle_count.h"
#include "tests/support/owners.h"

namespace qz_test {

enum class CallOut { Receive, GetBuffer };

// An allocator that forwards to a real one, and runs its sink's call-back first in GetBuffer.
class ReentrantSink;
class ForwardingAllocator : public IMemAllocator, public FakeRefs {
  public:
    explicit ForwardingAllocator(ReentrantSink* sink) : m_sink(sink) {}
    ~ForwardingAllocator();
    void SetInner(IMemAllocator* inner);  // takes a reference

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                            ALLOCATOR_PROPERTIES* pActual) override;
    HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT STDMETHODCALLTYPE Commit() override;
    HRESULT STDMETHODCALLTYPE Decommit() override;
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                        REFERENCE_TIME* pEndTime, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* pBuffer) override;

  private:
    ReentrantSink* m_sink;
    IMemAllocator* m_inner = nullptr;  // counted
};

class ReentrantSink : public FakeSink {
  public:
    ReentrantSink();

    // The next call out of kind `where` runs `callback` on the streaming thread. With a
    // `waitFor` event, it first waits (bounded) until the event is set and then a little longer,
    // so that a stop set going at that moment is waiting for the thread when the call-back runs.
    // With `repeat`, every such call out runs it, until Disarm.
    void Arm(CallOut where, HANDLE waitFor, std::function<HRESULT()> callback, bool repeat = false);
    void Disarm() { m_armed = false; }
    // Waits (bounded) until the armed call-back has been entered / has returned.
    bool WaitEntered(DWORD boundMs = 10000);
    bool WaitDone(DWORD boundMs = 10000);

    STDMETHODIMP Receive(IMediaSample* pSample) noexcept override;
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) noexcept override;

    // Read by tests once done.
    std::atomic<HRESULT> result{E_PENDING};
    std::atomic<DWORD> callMs{0};           // how long the call-back took
    std::atomic<DWORD> threadId{0};         // the streaming thread that ran it
    std::atomic<bool> waitTimedOut{false};  // waitFor was never set

    void RunIfArmed(CallOut where);
    // Lets go of the allocators, so that what they hold can be counted as gone.
    void DropAllocators();

  private:
    ForwardingAllocator m_allocator;
    std::atomic<bool> m_armed{false};
    bool m_repeat = false;
    CallOut m_where = CallOut::Receive;
    HANDLE m_waitFor = nullptr;  // not owned
    std::function<HRESULT()> m_callback;
    Handle m_entered;
    Handle m_done;
};

// What a downstream may ask of its source from inside a call out, each checked for its answer.
// The last three are state changes, answered without waiting while a stop waits for the caller.
struct SourceQuery {
    const char* name;
    std::function<HRESULT(IBaseFilter* filter, IPin* pin, const AM_MEDIA_TYPE& connection)> call;
    HRESULT expected;  // while a stop of the source waits for the streaming thread
};
extern const SourceQuery kSourceQueries[9];

}  // namespace qz_test
