// The Media Foundation face of the camera: a live media source with one video stream, as Frame
// Server loads a custom source for a Windows 11 virtual camera (and as the source reader drives
// one). Pictures come through a qz::IFrameFeed made at the first Start (mf/feed_factory.h).
//
// Threads: COM may call any method on any thread at once (threading model "Both"). One lock
// guards the state; the stream's worker (one thread per run, started by Start and ended by Stop,
// Shutdown or a new format) paces and produces the samples. No method waits for the feed: a run
// whose worker does not come back in time is abandoned, holding only its own references.
#pragma once

#include <windows.h>

#include <mfidl.h>

#include <memory>

#include "dshow_base/unknown.h"
#include "mf/mf_interfaces.h"
#include "mf/video_formats.h"
#include "win32/owners.h"

namespace qz {

class MediaStream;
struct FeedSlot;
class StreamRun;

class MediaSource final : public CUnknown,
                          public IQzMFMediaSource2,
                          public IQzKsControl,
                          public IMFGetService,
                          public IQzMFSampleAllocatorControl {
  public:
    // The class factory's creation function: a source with its stream and descriptors; opens
    // nothing (no feed, no thread) until Start. No aggregation (CLASS_E_NOAGGREGATION).
    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() noexcept override;

    // A reference for the stream's calls, unless the count has reached 0 (the source is going).
    bool TryAddRef() noexcept;

    // IMFMediaEventGenerator
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) noexcept override;
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback,
                                            IUnknown* state) noexcept override;
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result,
                                          IMFMediaEvent** event) noexcept override;
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                                         const PROPVARIANT* value) noexcept override;

    // IMFMediaSource
    HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) noexcept override;
    HRESULT STDMETHODCALLTYPE
    CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) noexcept override;
    HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* descriptor, const GUID* timeFormat,
                                    const PROPVARIANT* startPosition) noexcept override;
    HRESULT STDMETHODCALLTYPE Stop() noexcept override;
    // MF_E_INVALID_STATE_TRANSITION: a live camera has no paused picture.
    HRESULT STDMETHODCALLTYPE Pause() noexcept override;
    // S_OK the first time; MF_E_SHUTDOWN (and nothing done) every time after, as every method
    // of the source and its stream answers after it.
    HRESULT STDMETHODCALLTYPE Shutdown() noexcept override;

    // IMFMediaSourceEx
    HRESULT STDMETHODCALLTYPE GetSourceAttributes(IMFAttributes** attributes) noexcept override;
    HRESULT STDMETHODCALLTYPE GetStreamAttributes(DWORD streamId,
                                                  IMFAttributes** attributes) noexcept override;
    // Accepted and not used: samples are in system memory, which every pipeline takes.
    HRESULT STDMETHODCALLTYPE SetD3DManager(IUnknown* manager) noexcept override;

    // IMFMediaSource2
    HRESULT STDMETHODCALLTYPE SetMediaType(DWORD streamId, IMFMediaType* type) noexcept override;

    // IKsControl: the camera has no controls, so every set is
    // HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND).
    HRESULT STDMETHODCALLTYPE KsProperty(QzKsIdentifier* property, ULONG propertyLength, void* data,
                                         ULONG dataLength, ULONG* returned) noexcept override;
    HRESULT STDMETHODCALLTYPE KsMethod(QzKsIdentifier* method, ULONG methodLength, void* data,
                                       ULONG dataLength, ULONG* returned) noexcept override;
    HRESULT STDMETHODCALLTYPE KsEvent(QzKsIdentifier* event, ULONG eventLength, void* data,
                                      ULONG dataLength, ULONG* returned) noexcept override;

    // IMFGetService: no services (MF_E_UNSUPPORTED_SERVICE).
    HRESULT STDMETHODCALLTYPE GetService(REFGUID service, REFIID riid,
                                         void** ppv) noexcept override;

    // IMFSampleAllocatorControl: the stream makes its own samples (MFCreateSample).
    HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD outputStreamId,
                                                  IUnknown* allocator) noexcept override;
    HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD outputStreamId, DWORD* inputStreamId,
                                                int* usage) noexcept override;

    // From the stream.
    HRESULT RequestSampleFromStream(IUnknown* token) noexcept;
    HRESULT SetStreamRunning(bool running) noexcept;

  private:
    explicit MediaSource(LPUNKNOWN outer) noexcept;
    ~MediaSource() override;
    HRESULT Construct() noexcept;

    enum class State { kStopped, kStarted, kShutdown };

    // The one answer of IKsControl: no controls (or MF_E_SHUTDOWN), nothing returned.
    HRESULT NoControls(ULONG* returned) noexcept;

    // Under the lock: the run that should exist now, started or replaced; the old run (if any)
    // comes back through *ended for the caller to end outside the lock.
    HRESULT StartRunLocked(size_t formatIndex, StreamRun** ended) noexcept;
    StreamRun* TakeRunLocked() noexcept;
    // Ends a run taken from the source: asks it to stop, waits a bounded time for its worker,
    // releases it. Never under the lock.
    static void EndRun(StreamRun* run) noexcept;
    HRESULT FormatOfDescriptor(IMFPresentationDescriptor* descriptor, bool* selected,
                               size_t* formatIndex) noexcept;

    SRWLOCK m_lock = SRWLOCK_INIT;
    State m_state = State::kStopped;
    bool m_streamSelected = false;
    bool m_streamAnnounced = false;  // MENewStream sent once; later starts send MEUpdatedStream
    bool m_streamRunning = true;     // the stream's own state (IMFMediaStream2)
    size_t m_format = 0;             // the current type's entry
    size_t m_runFormat = 0;          // the running worker's
    ComPtr<IMFMediaEventQueue> m_events;
    ComPtr<IMFMediaEventQueue> m_streamEvents;  // the stream's, for the run and Start's events
    ComPtr<IMFPresentationDescriptor> m_descriptor;
    ComPtr<IMFStreamDescriptor> m_streamDescriptor;
    ComPtr<IMFAttributes> m_sourceAttributes;
    ComPtr<IMFAttributes> m_streamAttributes;
    ComPtr<IMFMediaType> m_types[kVideoFormatCount];
    MediaStream* m_stream = nullptr;   // one reference, released at Shutdown
    std::shared_ptr<FeedSlot> m_feed;  // made at the first Start
    bool m_feedMade = false;
    StreamRun* m_run = nullptr;  // one reference while a worker runs
};

}  // namespace qz
