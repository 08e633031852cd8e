#include "mf/media_source.h"

#include <mfapi.h>
#include <mferror.h>

#include <atomic>
#include <new>

#include "mf/feed_factory.h"
#include "mf/frame_render.h"
#include "picture/live_pace.h"
#include "picture/sample_sequence.h"

namespace qz {

namespace {

// The longest a state change waits for a worker to leave: long enough for a sample being made at
// 1980 x 1080, short enough that a feed that hangs never holds up Stop or Shutdown noticeably.
constexpr DWORD kWorkerExitWaitMs = 50;

// Requests kept while the stream waits for a due time. A consumer asking faster than the frame
// rate never comes near it; beyond it the oldest request is dropped.
constexpr size_t kMaxPendingRequests = 64;

class SrwGuard {
  public:
    explicit SrwGuard(SRWLOCK& lock) noexcept : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~SrwGuard() { ReleaseSRWLockExclusive(&m_lock); }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;

  private:
    SRWLOCK& m_lock;
};

// The monotonic clock of the pace, in 100-nanosecond ticks.
int64_t NowTicks() noexcept {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart / frequency * 10000000 + c.QuadPart % frequency * 10000000 / frequency;
}

// MFCreate2DMediaBuffer, looked up in mfplat at run time: the 32-bit import library of the
// toolchain does not name it. Null when mfplat lacks it; the stream then uses aligned memory
// buffers at the default stride.
using Create2DBuffer = HRESULT(WINAPI*)(DWORD, DWORD, DWORD, BOOL, IMFMediaBuffer**);
Create2DBuffer Find2DBufferFunction() noexcept {
    static const Create2DBuffer function = [] {
        HMODULE mfplat = GetModuleHandleW(L"mfplat.dll");
        return mfplat == nullptr ? nullptr
                                 : reinterpret_cast<Create2DBuffer>(reinterpret_cast<void*>(
                                       GetProcAddress(mfplat, "MFCreate2DMediaBuffer")));
    }();
    return function;
}

HRESULT SetVideoType(IMFMediaType* type, const VideoFormat& f) noexcept {
    const GUID subtype = f.layout == PixelLayout::kNv12 ? MFVideoFormat_NV12 : MFVideoFormat_YUY2;
    HRESULT hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type, MF_MT_FRAME_SIZE, f.width, f.height);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_FRAME_RATE, f.framesPerSecond, 1);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, TRUE);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_SAMPLE_SIZE, PictureBytes(f));
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, DefaultStride(f));
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    return hr;
}

// The offered format a media type names, or kVideoFormatCount.
size_t FormatOfType(IMFMediaType* type) noexcept {
    if (type == nullptr) return kVideoFormatCount;
    GUID major = GUID_NULL, subtype = GUID_NULL;
    UINT32 width = 0, height = 0, numerator = 0, denominator = 0;
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
        FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height)) ||
        FAILED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &numerator, &denominator))) {
        return kVideoFormatCount;
    }
    // The subtypes of the video formats are the FourCC in the first field of a fixed GUID.
    GUID base = subtype;
    base.Data1 = MFVideoFormat_NV12.Data1;
    if (base != MFVideoFormat_NV12 || width > INT32_MAX || height > INT32_MAX) {
        return kVideoFormatCount;
    }
    return FindVideoFormat(subtype.Data1, int32_t(width), int32_t(height), numerator, denominator);
}

HRESULT SetStreamDeviceAttributes(IMFAttributes* attributes) noexcept {
    HRESULT hr = attributes->SetGUID(QZ_MF_DEVICESTREAM_STREAM_CATEGORY, QZ_PINNAME_VIDEO_CAPTURE);
    if (SUCCEEDED(hr)) hr = attributes->SetUINT32(QZ_MF_DEVICESTREAM_STREAM_ID, 0);
    if (SUCCEEDED(hr)) hr = attributes->SetUINT32(QZ_MF_DEVICESTREAM_FRAMESERVER_SHARED, 1);
    if (SUCCEEDED(hr)) {
        hr = attributes->SetUINT32(QZ_MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES,
                                   kQzFrameSourceTypesColor);
    }
    return hr;
}

}  // namespace

// The feed of one source, shared with its runs: a worker that a hung feed keeps away past Stop
// still holds it, so it is destroyed only when nobody reads it. `busy` keeps the calls one at a
// time across runs: a run that finds it taken shows black instead of waiting.
struct FeedSlot {
    std::unique_ptr<IFrameFeed> feed;
    std::atomic<bool> busy{false};
    std::atomic<const void*> watcher{nullptr};  // the run that last said it watches
};

// One run of the stream: its worker thread, the requests waiting for a due time, the pace, the
// format and the mapper. Counted: the source holds one reference while it runs, the worker one.
class StreamRun {
  public:
    StreamRun(const VideoFormat& format, ComPtr<IMFMediaEventQueue> events,
              std::shared_ptr<FeedSlot> feed) noexcept
        : m_format(format),
          m_events(std::move(events)),
          m_feed(std::move(feed)),
          m_pace(FrameInterval(format)) {}
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;

    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Starts the worker, which keeps the module loaded while it runs.
    bool Launch() noexcept {
        HMODULE module = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(&StreamRun::ThreadMain), &module)) {
            return false;
        }
        m_module = module;
        AddRef();  // the worker's
        m_thread.reset(CreateThread(nullptr, 0, &StreamRun::ThreadMain, this, 0, nullptr));
        if (!m_thread) {
            // The worker's reference, never the last: the caller holds its own.
            m_refs.fetch_sub(1, std::memory_order_relaxed);
            FreeLibrary(module);
            return false;
        }
        return true;
    }

    // Queues a request; false after the stop.
    bool Push(IUnknown* token) noexcept {
        IUnknown* dropped = nullptr;
        {
            SrwGuard guard(m_lock);
            if (m_stop) return false;
            if (m_count == kMaxPendingRequests) {
                dropped = m_tokens[m_head];
                m_head = (m_head + 1) % kMaxPendingRequests;
                --m_count;
            }
            if (token != nullptr) token->AddRef();
            m_tokens[(m_head + m_count) % kMaxPendingRequests] = token;
            ++m_count;
        }
        WakeConditionVariable(&m_wake);
        if (dropped != nullptr) dropped->Release();
        return true;
    }

    // Ends the worker's loop; no sample is queued after this returns. Takes only the run's lock,
    // so the source may call it under its own.
    void RequestStop() noexcept {
        {
            SrwGuard guard(m_lock);
            m_stop = true;
        }
        WakeAllConditionVariable(&m_wake);
    }

    // Lets the requests still waiting go; outside the source's lock, since a token's release is
    // the client's code.
    void DropPending() noexcept {
        IUnknown* tokens[kMaxPendingRequests];
        size_t count = 0;
        {
            SrwGuard guard(m_lock);
            while (m_count > 0) {
                tokens[count++] = m_tokens[m_head];
                m_head = (m_head + 1) % kMaxPendingRequests;
                --m_count;
            }
        }
        for (size_t i = 0; i < count; ++i) {
            if (tokens[i] != nullptr) tokens[i]->Release();
        }
    }

    // Waits up to `ms` for the worker to leave; true when it has.
    bool WaitForExit(DWORD ms) noexcept {
        return !m_thread || WaitForSingleObject(m_thread.get(), ms) == WAIT_OBJECT_0;
    }

  private:
    ~StreamRun() {
        for (size_t i = 0; i < m_count; ++i) {
            IUnknown* token = m_tokens[(m_head + i) % kMaxPendingRequests];
            if (token != nullptr) token->Release();
        }
    }

    static DWORD WINAPI ThreadMain(void* parameter) {
        auto* run = static_cast<StreamRun*>(parameter);
        const HMODULE module = run->m_module;
        run->Loop();
        run->Release();
        FreeLibraryAndExitThread(module, 0);
    }

    void Loop() noexcept {
        AcquireSRWLockExclusive(&m_lock);
        for (;;) {
            if (m_stop) break;
            if (m_count == 0) {
                SleepConditionVariableSRW(&m_wake, &m_lock, INFINITE, 0);
                continue;
            }
            const int64_t now = NowTicks();
            const int64_t ticks = m_pace.TicksUntilDue(now);
            if (ticks > 0) {
                SleepConditionVariableSRW(&m_wake, &m_lock, WaitMsForTicks(ticks), 0);
                continue;
            }
            IUnknown* token = m_tokens[m_head];
            m_head = (m_head + 1) % kMaxPendingRequests;
            --m_count;
            m_pace.Took(now);
            ReleaseSRWLockExclusive(&m_lock);

            ComPtr<IMFSample> sample = Produce(token);
            AcquireSRWLockExclusive(&m_lock);
            // Under the lock with the stop flag: nothing follows MEStreamStopped.
            if (!m_stop && sample) {
                m_events->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.get());
            }
            ReleaseSRWLockExclusive(&m_lock);
            sample.reset();
            if (token != nullptr) token->Release();
            AcquireSRWLockExclusive(&m_lock);
        }
        ReleaseSRWLockExclusive(&m_lock);
        if (m_feed && m_feed->feed && m_told && m_feed->watcher.load() == this &&
            !m_feed->busy.exchange(true)) {
            m_feed->feed->SetWatching(false, FrameInterval(m_format));
            m_feed->busy.store(false);
        }
    }

    // A new sample with the picture of the feed's newest frame (or black), the time and
    // duration, and the request's token; null when no buffer could be had.
    ComPtr<IMFSample> Produce(IUnknown* token) noexcept {
        ComPtr<IMFSample> sample;
        ComPtr<IMFMediaBuffer> buffer;
        if (FAILED(MFCreateSample(sample.put())) || !MakeBuffer(&buffer))
            return ComPtr<IMFSample>();

        BYTE* first = nullptr;
        LONG pitch = 0;
        DWORD bytes = 0;
        ComPtr<IMF2DBuffer> planes;
        const bool twoD =
            SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, planes.put_void())) && planes;
        HRESULT hr = E_FAIL;
        if (twoD) {
            hr = planes->Lock2D(&first, &pitch);
            if (SUCCEEDED(hr)) {
                const uint32_t rows = m_format.layout == PixelLayout::kNv12
                                          ? uint32_t(m_format.height) * 3 / 2
                                          : uint32_t(m_format.height);
                bytes = pitch > 0 ? DWORD(pitch) * rows : 0;
            }
        } else {
            DWORD max = 0;
            hr = buffer->Lock(&first, &max, nullptr);
            pitch = LONG(DefaultStride(m_format));
            bytes = max;
        }
        if (FAILED(hr)) return ComPtr<IMFSample>();
        const RenderOutcome outcome =
            pitch > 0 ? Render(first, uint32_t(pitch), bytes) : RenderOutcome::kFailed;
        if (twoD) {
            planes->Unlock2D();
            DWORD contiguous = 0;
            if (SUCCEEDED(planes->GetContiguousLength(&contiguous))) {
                buffer->SetCurrentLength(contiguous);
            }
        } else {
            buffer->Unlock();
            buffer->SetCurrentLength(PictureBytes(m_format));
        }
        if (outcome == RenderOutcome::kFailed) return ComPtr<IMFSample>();

        if (FAILED(sample->AddBuffer(buffer.get()))) return ComPtr<IMFSample>();
        sample->SetSampleTime(MFGetSystemTime());
        sample->SetSampleDuration(FrameInterval(m_format));
        sample->SetUINT32(MFSampleExtension_CleanPoint, TRUE);
        if (token != nullptr) sample->SetUnknown(MFSampleExtension_Token, token);
        return sample;
    }

    bool MakeBuffer(ComPtr<IMFMediaBuffer>* buffer) noexcept {
        if (const Create2DBuffer create = Find2DBufferFunction()) {
            if (SUCCEEDED(create(DWORD(m_format.width), DWORD(m_format.height),
                                 FourCc(m_format.layout), FALSE, buffer->put()))) {
                return true;
            }
        }
        return SUCCEEDED(MFCreateAlignedMemoryBuffer(PictureBytes(m_format), MF_16_BYTE_ALIGNMENT,
                                                     buffer->put()));
    }

    RenderOutcome Render(uint8_t* first, uint32_t pitch, uint32_t bytes) noexcept {
        const LockedPicture out{first, pitch, bytes};
        FeedSlot* slot = m_feed.get();
        if (slot == nullptr || !slot->feed || slot->busy.exchange(true)) {
            return RenderSample(m_mapper, m_format, nullptr, out);
        }
        if (!m_told) {
            slot->feed->SetWatching(true, FrameInterval(m_format));
            slot->watcher.store(this);
            m_told = true;
        }
        FeedFrame frame;
        const bool have = slot->feed->Read(&frame);
        const RenderOutcome outcome =
            RenderSample(m_mapper, m_format, have ? &frame : nullptr, out);
        slot->busy.store(false);
        return outcome;
    }

    std::atomic<ULONG> m_refs{1};
    const VideoFormat m_format;
    const ComPtr<IMFMediaEventQueue> m_events;
    const std::shared_ptr<FeedSlot> m_feed;
    UniqueHandle m_thread;
    HMODULE m_module = nullptr;

    // Guarded by m_lock.
    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_wake = CONDITION_VARIABLE_INIT;
    bool m_stop = false;
    IUnknown* m_tokens[kMaxPendingRequests] = {};
    size_t m_head = 0;
    size_t m_count = 0;
    LivePace m_pace;

    // The worker's alone.
    YuvMapper m_mapper;
    bool m_told = false;
};

// The stream: its own event queue and descriptor; everything else is the source's. It holds no
// reference on the source (a client that releases the source without Shutdown frees both); it
// takes one for each call, and only while the source is alive and not shut down.
class MediaStream final : public CUnknown, public IQzMFMediaStream2 {
  public:
    MediaStream(MediaSource* source, ComPtr<IMFMediaEventQueue> events,
                ComPtr<IMFStreamDescriptor> descriptor) noexcept
        : CUnknown(nullptr, nullptr),
          m_events(std::move(events)),
          m_descriptor(std::move(descriptor)),
          m_source(source) {}

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaStream ||
            riid == kIidQzMFMediaStream2) {
            return GetInterface(static_cast<IQzMFMediaStream2*>(this), ppv);
        }
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) noexcept override {
        return m_events->GetEvent(flags, event);
    }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback,
                                            IUnknown* state) noexcept override {
        return m_events->BeginGetEvent(callback, state);
    }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result,
                                          IMFMediaEvent** event) noexcept override {
        return m_events->EndGetEvent(result, event);
    }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                                         const PROPVARIANT* value) noexcept override {
        return m_events->QueueEventParamVar(type, extendedType, status, value);
    }

    HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** source) noexcept override {
        if (source == nullptr) return E_POINTER;
        *source = nullptr;
        ComPtr<MediaSource> held = Source();
        if (!held) return MF_E_SHUTDOWN;
        *source = static_cast<IMFMediaSource*>(held.detach());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    GetStreamDescriptor(IMFStreamDescriptor** descriptor) noexcept override {
        if (descriptor == nullptr) return E_POINTER;
        *descriptor = nullptr;
        if (!Source()) return MF_E_SHUTDOWN;
        *descriptor = ComPtr<IMFStreamDescriptor>::AddRefed(m_descriptor.get()).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RequestSample(IUnknown* token) noexcept override {
        ComPtr<MediaSource> held = Source();
        return held ? held->RequestSampleFromStream(token) : MF_E_SHUTDOWN;
    }

    HRESULT STDMETHODCALLTYPE SetStreamState(int state) noexcept override {
        ComPtr<MediaSource> held = Source();
        if (!held) return MF_E_SHUTDOWN;
        switch (state) {
            case kQzStreamStateStopped:
            case kQzStreamStateRunning:
                return held->SetStreamRunning(state == kQzStreamStateRunning);
            case kQzStreamStatePaused:
                return MF_E_INVALID_STATE_TRANSITION;
            default:
                return E_INVALIDARG;
        }
    }
    HRESULT STDMETHODCALLTYPE GetStreamState(int* state) noexcept override {
        if (state == nullptr) return E_POINTER;
        if (!Source()) return MF_E_SHUTDOWN;
        *state = m_running.load() ? kQzStreamStateRunning : kQzStreamStateStopped;
        return S_OK;
    }

    // From the source's last release: no call reaches the source afterwards.
    void Forget() noexcept {
        SrwGuard guard(m_lock);
        m_source = nullptr;
    }

    // From the source, under its lock.
    void SetRunning(bool running) noexcept { m_running.store(running); }

    // From the source's Shutdown (outside its lock) and from its last release: the queue ends
    // and the source is forgotten; no call reaches it afterwards.
    void Shutdown() noexcept {
        m_events->Shutdown();
        Forget();
    }

  private:
    ~MediaStream() override = default;

    // The source with a reference of the caller's, or null after Shutdown or its last release.
    ComPtr<MediaSource> Source() noexcept {
        SrwGuard guard(m_lock);
        return ComPtr<MediaSource>(m_source != nullptr && m_source->TryAddRef() ? m_source
                                                                                : nullptr);
    }

    const ComPtr<IMFMediaEventQueue> m_events;
    const ComPtr<IMFStreamDescriptor> m_descriptor;
    SRWLOCK m_lock = SRWLOCK_INIT;
    MediaSource* m_source;  // no reference; guarded by m_lock
    std::atomic<bool> m_running{true};
};

CUnknown* CALLBACK MediaSource::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
    // The stream counts on the source's own reference count (TryAddRef), which an outer object
    // would not keep.
    if (outer != nullptr) {
        *phr = CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    auto* source = new (std::nothrow) MediaSource(outer);
    if (source == nullptr) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    *phr = source->Construct();
    return source;
}

MediaSource::MediaSource(LPUNKNOWN outer) noexcept : CUnknown(nullptr, outer) {}

MediaSource::~MediaSource() {
    // Released without Shutdown (allowed to a client that never started it, and a leak
    // otherwise): the same ending.
    Shutdown();
}

bool MediaSource::TryAddRef() noexcept {
    for (LONG seen = InterlockedCompareExchange(&m_cRef, 0, 0); seen > 0;) {
        const LONG before = InterlockedCompareExchange(&m_cRef, seen + 1, seen);
        if (before == seen) return true;
        seen = before;
    }
    return false;
}

ULONG STDMETHODCALLTYPE MediaSource::NonDelegatingRelease() noexcept {
    const LONG ref = InterlockedDecrement(&m_cRef);
    if (ref != 0) return ULONG(ref);
    // The stream forgets the source before it goes, under the stream's lock, so that no call
    // through the stream can take a reference from 0 meanwhile (TryAddRef fails at 0).
    if (m_stream != nullptr) m_stream->Forget();
    // A destructor that hands out and drops a reference to itself must not delete us twice.
    InterlockedExchange(&m_cRef, 1);
    delete this;
    return 0;
}

HRESULT MediaSource::Construct() noexcept {
    HRESULT hr = MFCreateEventQueue(m_events.put());
    if (SUCCEEDED(hr)) hr = MFCreateEventQueue(m_streamEvents.put());
    if (SUCCEEDED(hr)) hr = MFCreateAttributes(m_sourceAttributes.put(), 1);
    if (SUCCEEDED(hr)) hr = MFCreateAttributes(m_streamAttributes.put(), 4);
    if (SUCCEEDED(hr)) hr = SetStreamDeviceAttributes(m_streamAttributes.get());
    IMFMediaType* types[kVideoFormatCount] = {};
    for (size_t i = 0; SUCCEEDED(hr) && i < kVideoFormatCount; ++i) {
        hr = MFCreateMediaType(m_types[i].put());
        if (SUCCEEDED(hr)) hr = SetVideoType(m_types[i].get(), VideoFormatAt(i));
        types[i] = m_types[i].get();
    }
    if (SUCCEEDED(hr)) {
        hr = MFCreateStreamDescriptor(0, DWORD(kVideoFormatCount), types, m_streamDescriptor.put());
    }
    if (SUCCEEDED(hr)) hr = SetStreamDeviceAttributes(m_streamDescriptor.get());
    ComPtr<IMFMediaTypeHandler> handler;
    if (SUCCEEDED(hr)) hr = m_streamDescriptor->GetMediaTypeHandler(handler.put());
    if (SUCCEEDED(hr)) hr = handler->SetCurrentMediaType(m_types[0].get());
    IMFStreamDescriptor* streams[] = {m_streamDescriptor.get()};
    if (SUCCEEDED(hr)) hr = MFCreatePresentationDescriptor(1, streams, m_descriptor.put());
    if (SUCCEEDED(hr)) hr = m_descriptor->SelectStream(0);
    if (FAILED(hr)) return hr;
    m_stream = new (std::nothrow)
        MediaStream(this, ComPtr<IMFMediaEventQueue>::AddRefed(m_streamEvents.get()),
                    ComPtr<IMFStreamDescriptor>::AddRefed(m_streamDescriptor.get()));
    if (m_stream == nullptr) return E_OUTOFMEMORY;
    m_stream->NonDelegatingAddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE MediaSource::NonDelegatingQueryInterface(REFIID riid,
                                                                   void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaSource ||
        riid == IID_IMFMediaSourceEx || riid == kIidQzMFMediaSource2) {
        return GetInterface(static_cast<IQzMFMediaSource2*>(this), ppv);
    }
    if (riid == kIidQzKsControl) return GetInterface(static_cast<IQzKsControl*>(this), ppv);
    if (riid == IID_IMFGetService) return GetInterface(static_cast<IMFGetService*>(this), ppv);
    if (riid == kIidQzMFSampleAllocatorControl) {
        return GetInterface(static_cast<IQzMFSampleAllocatorControl*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The event queue answers MF_E_SHUTDOWN itself once shut down.
HRESULT STDMETHODCALLTYPE MediaSource::GetEvent(DWORD flags, IMFMediaEvent** event) noexcept {
    return m_events->GetEvent(flags, event);
}
HRESULT STDMETHODCALLTYPE MediaSource::BeginGetEvent(IMFAsyncCallback* callback,
                                                     IUnknown* state) noexcept {
    return m_events->BeginGetEvent(callback, state);
}
HRESULT STDMETHODCALLTYPE MediaSource::EndGetEvent(IMFAsyncResult* result,
                                                   IMFMediaEvent** event) noexcept {
    return m_events->EndGetEvent(result, event);
}
HRESULT STDMETHODCALLTYPE MediaSource::QueueEvent(MediaEventType type, REFGUID extendedType,
                                                  HRESULT status,
                                                  const PROPVARIANT* value) noexcept {
    return m_events->QueueEventParamVar(type, extendedType, status, value);
}

HRESULT STDMETHODCALLTYPE MediaSource::GetCharacteristics(DWORD* characteristics) noexcept {
    if (characteristics == nullptr) return E_POINTER;
    SrwGuard guard(m_lock);
    if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
    *characteristics = MFMEDIASOURCE_IS_LIVE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
MediaSource::CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) noexcept {
    if (descriptor == nullptr) return E_POINTER;
    *descriptor = nullptr;
    SrwGuard guard(m_lock);
    if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
    return m_descriptor->Clone(descriptor);
}

HRESULT MediaSource::FormatOfDescriptor(IMFPresentationDescriptor* descriptor, bool* selected,
                                        size_t* formatIndex) noexcept {
    DWORD count = 0;
    HRESULT hr = descriptor->GetStreamDescriptorCount(&count);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < count; ++i) {
        BOOL isSelected = FALSE;
        ComPtr<IMFStreamDescriptor> stream;
        hr = descriptor->GetStreamDescriptorByIndex(i, &isSelected, stream.put());
        if (FAILED(hr)) return hr;
        DWORD id = 0;
        if (FAILED(stream->GetStreamIdentifier(&id)) || id != 0) continue;
        *selected = isSelected != FALSE;
        ComPtr<IMFMediaTypeHandler> handler;
        ComPtr<IMFMediaType> type;
        hr = stream->GetMediaTypeHandler(handler.put());
        if (SUCCEEDED(hr)) hr = handler->GetCurrentMediaType(type.put());
        if (FAILED(hr)) return MF_E_INVALIDMEDIATYPE;
        *formatIndex = FormatOfType(type.get());
        return *formatIndex < kVideoFormatCount ? S_OK : MF_E_INVALIDMEDIATYPE;
    }
    return MF_E_INVALIDSTREAMNUMBER;
}

HRESULT MediaSource::StartRunLocked(size_t formatIndex, StreamRun** ended) noexcept {
    *ended = nullptr;
    m_format = formatIndex;
    const bool wanted = m_state == State::kStarted && m_streamSelected && m_streamRunning;
    if (m_run != nullptr && wanted && formatIndex == m_runFormat) return S_OK;
    *ended = TakeRunLocked();
    if (!wanted) return S_OK;
    if (!m_feedMade) {
        // The one moment the feed is opened: not at construction, which must stay cheap.
        m_feedMade = true;
        try {
            auto slot = std::make_shared<FeedSlot>();
            slot->feed = MakeFrameFeed();
            m_feed = std::move(slot);
        } catch (...) {
            m_feed.reset();  // no memory: the stream shows black
        }
    }
    auto* run = new (std::nothrow)
        StreamRun(VideoFormatAt(formatIndex),
                  ComPtr<IMFMediaEventQueue>::AddRefed(m_streamEvents.get()), m_feed);
    if (run == nullptr) return E_OUTOFMEMORY;
    if (!run->Launch()) {
        run->Release();
        return E_OUTOFMEMORY;
    }
    m_run = run;
    m_runFormat = formatIndex;
    return S_OK;
}

StreamRun* MediaSource::TakeRunLocked() noexcept {
    return std::exchange(m_run, nullptr);
}

void MediaSource::EndRun(StreamRun* run) noexcept {
    if (run == nullptr) return;
    run->RequestStop();
    run->DropPending();
    run->WaitForExit(kWorkerExitWaitMs);
    run->Release();
}

HRESULT STDMETHODCALLTYPE MediaSource::Start(IMFPresentationDescriptor* descriptor,
                                             const GUID* timeFormat,
                                             const PROPVARIANT* startPosition) noexcept {
    if (descriptor == nullptr || startPosition == nullptr) return E_INVALIDARG;
    if (timeFormat != nullptr && *timeFormat != GUID_NULL) return MF_E_UNSUPPORTED_TIME_FORMAT;
    // A live source has no positions: "now" (VT_EMPTY) or any 100 ns time, which it ignores.
    if (startPosition->vt != VT_EMPTY && startPosition->vt != VT_I8) {
        return MF_E_UNSUPPORTED_TIME_FORMAT;
    }
    StreamRun* ended = nullptr;
    HRESULT hr = S_OK;
    {
        SrwGuard guard(m_lock);
        if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
        bool selected = false;
        size_t format = 0;
        hr = FormatOfDescriptor(descriptor, &selected, &format);
        if (FAILED(hr)) return hr;
        const State before = m_state;
        m_state = State::kStarted;
        m_streamSelected = selected;
        hr = StartRunLocked(format, &ended);
        if (FAILED(hr)) {
            m_state = before;
        } else {
            PROPVARIANT now;
            PropVariantInit(&now);
            now.vt = VT_I8;
            now.hVal.QuadPart = MFGetSystemTime();
            if (selected) {
                const MediaEventType announce = m_streamAnnounced ? MEUpdatedStream : MENewStream;
                m_streamAnnounced = true;
                m_events->QueueEventParamUnk(announce, GUID_NULL, S_OK,
                                             static_cast<IQzMFMediaStream2*>(m_stream));
            }
            m_events->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &now);
            if (selected) {
                m_streamEvents->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, &now);
            }
        }
    }
    EndRun(ended);
    return hr;
}

HRESULT STDMETHODCALLTYPE MediaSource::Stop() noexcept {
    StreamRun* ended = nullptr;
    {
        SrwGuard guard(m_lock);
        if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
        ended = TakeRunLocked();
        // Stopped first, so that no sample follows MEStreamStopped.
        if (ended != nullptr) ended->RequestStop();
        const bool wasStreaming = m_state == State::kStarted && m_streamSelected;
        m_state = State::kStopped;
        if (wasStreaming) {
            m_streamEvents->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr);
        }
        m_events->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, nullptr);
    }
    EndRun(ended);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE MediaSource::Pause() noexcept {
    SrwGuard guard(m_lock);
    return m_state == State::kShutdown ? MF_E_SHUTDOWN : MF_E_INVALID_STATE_TRANSITION;
}

HRESULT STDMETHODCALLTYPE MediaSource::Shutdown() noexcept {
    StreamRun* ended = nullptr;
    MediaStream* stream = nullptr;
    std::shared_ptr<FeedSlot> feed;
    {
        SrwGuard guard(m_lock);
        if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
        m_state = State::kShutdown;
        ended = TakeRunLocked();
        if (ended != nullptr) ended->RequestStop();
        stream = std::exchange(m_stream, nullptr);
        feed = std::move(m_feed);
    }
    EndRun(ended);
    if (m_events) m_events->Shutdown();  // absent only when construction failed
    if (stream != nullptr) {
        stream->Shutdown();
        stream->NonDelegatingRelease();
    }
    // The feed goes with the last run that reads it (this one, unless a worker is still inside).
    feed.reset();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE MediaSource::GetSourceAttributes(IMFAttributes** attributes) noexcept {
    if (attributes == nullptr) return E_POINTER;
    *attributes = nullptr;
    SrwGuard guard(m_lock);
    if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
    *attributes = ComPtr<IMFAttributes>::AddRefed(m_sourceAttributes.get()).detach();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE MediaSource::GetStreamAttributes(DWORD streamId,
                                                           IMFAttributes** attributes) noexcept {
    if (attributes == nullptr) return E_POINTER;
    *attributes = nullptr;
    SrwGuard guard(m_lock);
    if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
    if (streamId != 0) return MF_E_INVALIDSTREAMNUMBER;
    *attributes = ComPtr<IMFAttributes>::AddRefed(m_streamAttributes.get()).detach();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE MediaSource::SetD3DManager(IUnknown*) noexcept {
    SrwGuard guard(m_lock);
    return m_state == State::kShutdown ? MF_E_SHUTDOWN : S_OK;
}

HRESULT STDMETHODCALLTYPE MediaSource::SetMediaType(DWORD streamId, IMFMediaType* type) noexcept {
    if (type == nullptr) return E_POINTER;
    StreamRun* ended = nullptr;
    HRESULT hr = S_OK;
    {
        SrwGuard guard(m_lock);
        if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
        if (streamId != 0) return MF_E_INVALIDSTREAMNUMBER;
        const size_t format = FormatOfType(type);
        if (format >= kVideoFormatCount) return MF_E_INVALIDMEDIATYPE;
        ComPtr<IMFMediaTypeHandler> handler;
        hr = m_streamDescriptor->GetMediaTypeHandler(handler.put());
        if (SUCCEEDED(hr)) hr = handler->SetCurrentMediaType(m_types[format].get());
        // A running stream changes its format at once.
        if (SUCCEEDED(hr)) hr = StartRunLocked(format, &ended);
    }
    EndRun(ended);
    return hr;
}

HRESULT MediaSource::NoControls(ULONG* returned) noexcept {
    if (returned != nullptr) *returned = 0;
    SrwGuard guard(m_lock);
    return m_state == State::kShutdown ? MF_E_SHUTDOWN : HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
}

HRESULT STDMETHODCALLTYPE MediaSource::KsProperty(QzKsIdentifier*, ULONG, void*, ULONG,
                                                  ULONG* returned) noexcept {
    return NoControls(returned);
}

HRESULT STDMETHODCALLTYPE MediaSource::KsMethod(QzKsIdentifier*, ULONG, void*, ULONG,
                                                ULONG* returned) noexcept {
    return NoControls(returned);
}

HRESULT STDMETHODCALLTYPE MediaSource::KsEvent(QzKsIdentifier*, ULONG, void*, ULONG,
                                               ULONG* returned) noexcept {
    return NoControls(returned);
}

HRESULT STDMETHODCALLTYPE MediaSource::GetService(REFGUID, REFIID, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    SrwGuard guard(m_lock);
    if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
    return MF_E_UNSUPPORTED_SERVICE;
}

HRESULT STDMETHODCALLTYPE MediaSource::SetDefaultAllocator(DWORD outputStreamId,
                                                           IUnknown*) noexcept {
    SrwGuard guard(m_lock);
    if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
    return outputStreamId == 0 ? S_OK : MF_E_INVALIDSTREAMNUMBER;
}

HRESULT STDMETHODCALLTYPE MediaSource::GetAllocatorUsage(DWORD outputStreamId, DWORD* inputStreamId,
                                                         int* usage) noexcept {
    if (inputStreamId == nullptr || usage == nullptr) return E_POINTER;
    SrwGuard guard(m_lock);
    if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
    if (outputStreamId != 0) return MF_E_INVALIDSTREAMNUMBER;
    *inputStreamId = 0;
    *usage = kQzUsesCustomAllocator;
    return S_OK;
}

HRESULT MediaSource::RequestSampleFromStream(IUnknown* token) noexcept {
    StreamRun* run = nullptr;
    {
        SrwGuard guard(m_lock);
        if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
        if (m_state != State::kStarted || !m_streamRunning) return MF_E_MEDIA_SOURCE_WRONGSTATE;
        if (!m_streamSelected) return MF_E_INVALIDREQUEST;
        if (m_run == nullptr) return MF_E_MEDIA_SOURCE_WRONGSTATE;
        run = m_run;
        run->AddRef();
    }
    // Outside the lock: a request that pushes out the oldest releases that one's token.
    const bool queued = run->Push(token);
    run->Release();
    if (queued) return S_OK;
    // The run ended meanwhile: answer for the state that ended it.
    SrwGuard guard(m_lock);
    return m_state == State::kShutdown ? MF_E_SHUTDOWN : MF_E_MEDIA_SOURCE_WRONGSTATE;
}

HRESULT MediaSource::SetStreamRunning(bool running) noexcept {
    StreamRun* ended = nullptr;
    HRESULT hr = S_OK;
    {
        SrwGuard guard(m_lock);
        if (m_state == State::kShutdown) return MF_E_SHUTDOWN;
        m_streamRunning = running;
        if (m_stream != nullptr) m_stream->SetRunning(running);
        hr = StartRunLocked(m_format, &ended);
    }
    EndRun(ended);
    return hr;
}

}  // namespace qz
