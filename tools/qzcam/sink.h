// The sink of `qzcam check`: a filter of our own with one input pin that takes the camera's RGB24
// samples as fast as they come (no clock, no renderer between the camera and the figures) and
// counts them: how many, how many all black, and the age of each picture that carries qzfeed's
// age code. One COM object answers as the filter and as its pin.
//
// Threads: the application's (filter and pin calls) and the camera's streaming thread (Receive).
// The figures are written by the streaming thread and read once the graph has stopped.
#pragma once

#include <windows.h>

#include <dshow.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace qzcam {

class Sink : public IBaseFilter, public IPin, public IMemInputPin {
  public:
    // Keeps the ages of up to `capacity` pictures.
    explicit Sink(size_t capacity);
    virtual ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // The connection's format, or null while not connected.
    const VIDEOINFOHEADER* Format() const;
    long Samples() const { return m_samples; }
    long BlackSamples() const { return m_black; }
    // Picture ages in milliseconds, one per sample that carried an age code.
    std::vector<int64_t> Ages() const;

    // IUnknown, one for the filter and the pin.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
    STDMETHODIMP_(ULONG) AddRef() noexcept override;
    STDMETHODIMP_(ULONG) Release() noexcept override;

    // IBaseFilter
    STDMETHODIMP GetClassID(CLSID* pClassID) noexcept override;
    STDMETHODIMP Stop() noexcept override;
    STDMETHODIMP Pause() noexcept override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) noexcept override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) noexcept override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) noexcept override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) noexcept override;
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) noexcept override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) noexcept override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) noexcept override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) noexcept override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) noexcept override;

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) noexcept override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) noexcept override;
    STDMETHODIMP Disconnect() noexcept override;
    STDMETHODIMP ConnectedTo(IPin** pPin) noexcept override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) noexcept override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) noexcept override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) noexcept override;
    STDMETHODIMP QueryId(LPWSTR* Id) noexcept override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) noexcept override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) noexcept override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) noexcept override;
    STDMETHODIMP EndOfStream() noexcept override;
    STDMETHODIMP BeginFlush() noexcept override;
    STDMETHODIMP EndFlush() noexcept override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                            double dRate) noexcept override;

    // IMemInputPin: the camera's own allocator is used.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) noexcept override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) noexcept override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) noexcept override;
    STDMETHODIMP Receive(IMediaSample* pSample) noexcept override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples,
                                 long* nSamplesProcessed) noexcept override;
    STDMETHODIMP ReceiveCanBlock() noexcept override;

  private:
    // Lets go of the peer, the allocator and the format (the lock held, or no other thread).
    void Unconnect() noexcept;

    std::atomic<ULONG> m_refs{1};
    CRITICAL_SECTION m_lock{};  // the connection and the state
    FILTER_STATE m_state = State_Stopped;
    IFilterGraph* m_graph = nullptr;       // not counted: the graph holds the filter
    IPin* m_connected = nullptr;           // counted
    IMemAllocator* m_allocator = nullptr;  // counted
    AM_MEDIA_TYPE m_mt{};                  // its format block is task memory, owned
    std::atomic<long> m_samples{0}, m_black{0}, m_aged{0};
    std::vector<int64_t> m_ages;  // sized once; m_aged of them written
};

}  // namespace qzcam
