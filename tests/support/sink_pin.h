// The input pin the tests connect a source to, standing in for a downstream filter: the IPin and
// IMemInputPin plumbing every such stand-in needs and nothing a particular test wants of it.
//
// It accepts the connection its QueryAccept accepts (any, unless a user says otherwise) and
// keeps a copy of the type; it hands out an allocator of its own (a real CLSID_MemoryAllocator,
// made on first request and kept until dropped, so that tests can compare with it) unless told
// to answer GetAllocator with a failure, and holds the allocator its source chose until it is
// disconnected. Each step of that negotiation can be told to fail. It counts Receive calls and
// ends of stream, and leaves what a sample means to the user's OnReceive.
//
// Lifetime is the user's: the pin does not count its own references (AddRef and Release are
// left to the user), so it can live on a test's stack or inside a filter of the test's own.
//
// Threads: the test's (connection, settings) and the source's streaming thread (Receive,
// EndOfStream, allocator negotiation when the source connects on a thread of its own). The
// connection state is under the pin's lock; the settings are written before connecting.
#pragma once

#include <dshow.h>
#include <windows.h>

#include <atomic>
#include <mutex>

namespace qz_test {

class SinkPin : public IPin, public IMemInputPin {
  public:
    // `filter` is what QueryPinInfo names (not counted; may be null), `name` the pin's name and
    // id (static storage).
    explicit SinkPin(IBaseFilter* filter = nullptr, const wchar_t* name = L"In");
    virtual ~SinkPin();
    SinkPin(const SinkPin&) = delete;
    SinkPin& operator=(const SinkPin&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;

    // IPin
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) noexcept override { return E_UNEXPECTED; }
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) noexcept override;
    STDMETHODIMP Disconnect() noexcept override;
    STDMETHODIMP ConnectedTo(IPin** pPin) noexcept override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) noexcept override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) noexcept override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) noexcept override;
    STDMETHODIMP QueryId(LPWSTR* Id) noexcept override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) noexcept override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) noexcept override;
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) noexcept override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() noexcept override;
    STDMETHODIMP BeginFlush() noexcept override { return S_OK; }
    STDMETHODIMP EndFlush() noexcept override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) noexcept override {
        return S_OK;
    }

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) noexcept override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) noexcept override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) noexcept override;
    STDMETHODIMP Receive(IMediaSample* pSample) noexcept override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples,
                                 long* nSamplesProcessed) noexcept override;
    STDMETHODIMP ReceiveCanBlock() noexcept override { return S_OK; }

    // Set by tests before connecting.
    HRESULT getAllocatorResult = S_OK;       // a failure: no allocator handed out
    HRESULT requirementsResult = E_NOTIMPL;  // S_OK: requirements below are filled in
    ALLOCATOR_PROPERTIES requirements = {};
    int notifyFailures = 0;  // this many NotifyAllocator calls fail
    HRESULT notifyFailure = E_FAIL;

    // Read by tests.
    std::atomic<LONG> received{0};  // Receive calls, whatever OnReceive answered
    std::atomic<LONG> endOfStreams{0};
    IPin* Connector() const;  // the connected source pin, or null
    // The connection type, or null when not connected; valid until the pin is disconnected.
    const AM_MEDIA_TYPE* ConnectionType() const;
    // The allocator the source chose, or null when not connected; valid while connected.
    IMemAllocator* NotifiedAllocator() const;
    // The allocator GetAllocator handed out, or null when none was asked for or it was dropped.
    IMemAllocator* OwnAllocator() const { return m_ownAllocator; }
    // Lets go of the pin's own allocator, so that what it holds can be counted as gone.
    void DropOwnAllocator();

  protected:
    // What the user makes of the Receive call number `index` (from 0); its answer is Receive's.
    virtual HRESULT OnReceive(IMediaSample*, LONG /*index*/) noexcept { return S_OK; }

  private:
    IBaseFilter* const m_filter;  // not counted
    const wchar_t* const m_name;
    mutable std::mutex m_lock;
    IPin* m_connector = nullptr;                   // counted
    AM_MEDIA_TYPE m_type{};                        // pbFormat is task memory, owned
    IMemAllocator* m_notifiedAllocator = nullptr;  // counted
    IMemAllocator* m_ownAllocator = nullptr;       // counted
};

}  // namespace qz_test
