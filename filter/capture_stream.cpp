/*
 * Turns the newest channel frame into a timed RGB24 sample and answers the DirectShow interfaces
 * that describe and configure the pin. FillBuffer drives the streaming thread: qz::TakeFrame waits
 * and reads through FramePort, WritePicture renders into the sample, and StampSample sets its
 * times and then advances the frame clock. Application threads reach that thread through atomics
 * (output format, counts) and through a timeline with its clock under m_timelineLock, and each
 * timeline change sets an event to wake it. The offered type is built in GetMediaType alone, and
 * the connection check, GetFormat and GetStreamCaps all start from it. Buffer sizing and rendering
 * go by the connected type in m_mt instead, so a later SetFormat cannot alter the layout of a
 * running stream.
 */
#include "filter/capture_stream.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "filter/video_format.h"
#include "picture/frame_clock.h"

// The size is the 88-byte header part plus a union of three colour masks and 256 palette entries
// (12 + 1024 bytes), 1124 in all, rounded up to 1128 because the 64-bit AvgTimePerFrame aligns the
// structure to 8.
static_assert(sizeof(VIDEOINFO) == 1128, "the offered format block is a whole VIDEOINFO");
static_assert(sizeof(VIDEOINFOHEADER) == 88, "GetStreamCaps announces a VIDEOINFOHEADER");
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == qz::kCapabilityRecordBytes,
              "the capability record is the platform's 128-byte structure");
static_assert(sizeof(VIDEOINFOHEADER) == qz::kVideoInfoHeaderBytes &&
                  offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == qz::vih::kAvgTimePerFrame &&
                  offsetof(VIDEOINFOHEADER, bmiHeader.biWidth) == qz::vih::kWidth &&
                  offsetof(VIDEOINFOHEADER, bmiHeader.biHeight) == qz::vih::kHeight &&
                  offsetof(VIDEOINFOHEADER, bmiHeader.biBitCount) == qz::vih::kBitCount &&
                  offsetof(VIDEOINFOHEADER, bmiHeader.biCompression) == qz::vih::kCompression &&
                  offsetof(VIDEOINFOHEADER, bmiHeader.biSizeImage) == qz::vih::kSizeImage,
              "the platform-free format rules read VIDEOINFOHEADER blocks at these offsets");
static_assert(sizeof(ALLOCATOR_PROPERTIES) == sizeof(qz::BufferProperties),
              "allocator properties are four 32-bit numbers");
static_assert(std::atomic<int64_t>::is_always_lock_free,
              "the interval is read whole without a lock on the 32-bit build too");

namespace {

constexpr int64_t kTicksPerSecond = 1000 * qz::kTicksPerMs;

// The switch has no default, so a compiler that checks enum switches can report a new status left
// out here. A value outside the enum falls through to E_UNEXPECTED.
HRESULT ToHresult(qz::Status status) {
    switch (status) {
        case qz::Status::kOk:
            return S_OK;
        case qz::Status::kPointer:
            return E_POINTER;
        case qz::Status::kOutOfMemory:
            return E_OUTOFMEMORY;
        case qz::Status::kUnexpected:
            break;
    }
    return E_UNEXPECTED;
}

SIZE Size(qz::FrameSize s) {
    return SIZE{s.width, s.height};
}

// The pace's clock, in 100 ns units: monotonic, and there whether or not the graph has a
// reference clock (a client may run the graph without one).
int64_t MonotonicTicks() {
    // Fixed at boot: asked once, not at every look of the pace.
    static const int64_t f = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return int64_t(frequency.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const int64_t c = counter.QuadPart;
    // Whole seconds and the remainder are scaled apart to keep the product inside 64 bits. With f
    // = 3,000,000 and c = 7,500,000, the first term gives 2 * 10,000,000 and the second 1,500,000
    // * 10,000,000 / 3,000,000 = 5,000,000, so 25,000,000 ticks or 2.5 s. Multiplying c by
    // 10,000,000 directly would overflow after about 25 hours of uptime on a 10 MHz counter.
    return c / f * kTicksPerSecond + c % f * kTicksPerSecond / f;
}

// The frame view of one sample, released on every way out unless released before.
class HeldView {
  public:
    HeldView(IReceiver* receiver, const BYTE* pixels) noexcept
        : m_receiver(receiver), m_pixels(pixels) {}
    ~HeldView() { Release(); }
    HeldView(const HeldView&) = delete;
    HeldView& operator=(const HeldView&) = delete;

    // The pointer is cleared before the call, so a frame is given back at most once even when
    // ReleaseFrame fails: the destructor then finds null and does nothing. FillBuffer calls this
    // itself on the good path because the destructor has no way to report a failure.
    HRESULT Release() noexcept {
        const BYTE* pixels = m_pixels;
        m_pixels = nullptr;
        return pixels != nullptr ? m_receiver->ReleaseFrame(pixels) : S_OK;
    }

  private:
    IReceiver* m_receiver;
    const BYTE* m_pixels;  // null once released, or when there is no view
};

}  // namespace

// The event is auto-reset and starts unsignalled. A change set while the streaming thread is not
// waiting stays latched until its next WaitForChange, so it is not lost. *phr is written here only
// on failure, which keeps an error the base constructor may have stored.
CaptureSource::CaptureStream::CaptureStream(LPCTSTR objectName, HRESULT* phr, CSource* filter,
                                            LPCWSTR pinName) noexcept
    : CSourceStream(objectName, phr, filter, pinName),
      m_avgTimePerFrame(qz::kDefaultAvgTimePerFrame),
      m_width(qz::kDefaultWidth),
      m_height(qz::kDefaultHeight),
      m_streamChanged(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (!m_streamChanged && phr != nullptr) *phr = E_OUTOFMEMORY;
}

// Values are stored as given, with no range check. SetFormat passes only what qz::AcceptFormat
// filled in.
void CaptureSource::CaptureStream::SetOutputFormat(REFERENCE_TIME avgTimePerFrame, LONG width,
                                                   LONG height) noexcept {
    m_avgTimePerFrame.store(avgTimePerFrame);
    m_width.store(width);
    m_height.store(height);
}

void CaptureSource::CaptureStream::ResetFrameClock() noexcept {
    m_clock = qz::SampleClock{};
}

// On failure *ticks is left untouched, and callers rely on that: they preset INT64_MIN to mean "no
// reading". FAILED rather than a test for S_OK matters, because IReferenceClock::GetTime answers
// S_FALSE when the time has not moved since the last call, and that reading is still good.
bool CaptureSource::CaptureStream::SourceNow(IReferenceClock* clock, int64_t* ticks) noexcept {
    if (clock == nullptr) {
        *ticks = MonotonicTicks();
        return true;
    }
    REFERENCE_TIME t = 0;
    if (FAILED(clock->GetTime(&t))) return false;
    *ticks = t;
    return true;
}

// Clears only the published counts. The streaming thread's own drop total lives in m_clock and is
// reset by OnThreadStartPlay.
void CaptureSource::CaptureStream::BeginSession() noexcept {
    CAutoLock lock(&m_timelineLock);
    m_timeline.Restart();
    m_dropped.store(0);
    m_delivered.store(0);
    SetEvent(m_streamChanged.get());
}

void CaptureSource::CaptureStream::RunStream(REFERENCE_TIME tStart,
                                             IReferenceClock* clock) noexcept {
    int64_t now = 0;
    // A clock that cannot be read is no clock: the stream time then counts from the run.
    if (!SourceNow(clock, &now)) {
        clock = nullptr;
        now = MonotonicTicks();
    }
    CAutoLock lock(&m_timelineLock);
    // When the clock could not be read, null is stored, so every later reading comes from the
    // monotonic clock too. Keeping the graph's clock here would mix two unrelated time bases in
    // one timeline.
    m_timeClock = qz::ComPtr<IReferenceClock>::AddRefed(clock);
    int64_t graphStream = 0;
    // Stream time is the clock's time less the start time: now = 50,000,000 and tStart =
    // 48,000,000 give 2,000,000, or 0.2 s into the stream. A start time still ahead gives a
    // negative value. If the subtraction overflows, or there is no graph clock, hasGraphTime is
    // false and the graph's start time is not used.
    const bool hasGraphTime =
        clock != nullptr && !__builtin_sub_overflow(now, int64_t(tStart), &graphStream);
    m_timeline.Run(now, hasGraphTime, graphStream);
    SetEvent(m_streamChanged.get());
}

void CaptureSource::CaptureStream::PauseStream() noexcept {
    CAutoLock lock(&m_timelineLock);
    int64_t now = 0;
    if (SourceNow(m_timeClock.get(), &now))
        m_timeline.Pause(now);
    else
        m_timeline.Pause(INT64_MIN);  // stands where it was last read to advance
    SetEvent(m_streamChanged.get());
}

// Reads the outgoing and the incoming clock one right after the other, since the two may count
// from unrelated origins and the timeline needs both values for the same moment. The old clock
// must be read before m_timeClock is replaced. If it fails, oldNow stays INT64_MIN; if the new one
// fails, the monotonic clock takes its place.
void CaptureSource::CaptureStream::ChangeClock(IReferenceClock* clock) noexcept {
    CAutoLock lock(&m_timelineLock);
    int64_t oldNow = INT64_MIN, newNow = 0;
    SourceNow(m_timeClock.get(), &oldNow);
    if (!SourceNow(clock, &newNow)) {
        clock = nullptr;
        newNow = MonotonicTicks();
    }
    m_timeline.ChangeSource(oldNow, newNow);
    m_timeClock = qz::ComPtr<IReferenceClock>::AddRefed(clock);
    SetEvent(m_streamChanged.get());
}

// The timeline and a counted reference to its clock are copied under the lock, and the clock is
// asked after the lock is dropped. A slow clock therefore does not hold up state changes, and the
// reference keeps the clock alive if ChangeClock replaces it meanwhile. The pair is copied
// together because a timeline is only meaningful with the clock it was started on.
qz::StreamReading CaptureSource::CaptureStream::ReadStream() const noexcept {
    qz::StreamTimeline timeline;
    qz::ComPtr<IReferenceClock> clock;
    {
        CAutoLock lock(&m_timelineLock);
        timeline = m_timeline;
        clock = qz::ComPtr<IReferenceClock>::AddRefed(m_timeClock.get());
    }
    int64_t now = INT64_MIN;  // a clock that fails to answer holds the stream still
    SourceNow(clock.get(), &now);
    return timeline.Read(now);
}

HRESULT STDMETHODCALLTYPE
CaptureSource::CaptureStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IKsPropertySet) {
        // The cast picks the base subobject whose vtable the caller will use. Passing plain this
        // would be ambiguous, as several bases derive from IUnknown.
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    }
    if (riid == IID_IQualityControl) {
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    }
    if (riid == IID_IAMStreamConfig) {
        return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    }
    if (riid == IID_IAMDroppedFrames) {
        return GetInterface(static_cast<IAMDroppedFrames*>(this), ppv);
    }
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CaptureSource::CaptureStream::GetMediaType(CMediaType* pMediaType) noexcept {
    if (pMediaType == nullptr) {
        return E_POINTER;
    }
    BYTE* block = pMediaType->AllocFormatBuffer(sizeof(VIDEOINFO));
    if (block == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Zeroing leaves the source and target rectangles, the bit rates and the colour table empty,
    // and gives the block a fixed content, which matters because CheckMediaType compares proposed
    // types with this one.
    std::memset(block, 0, sizeof(VIDEOINFO));
    VIDEOINFO* info = reinterpret_cast<VIDEOINFO*>(block);
    info->AvgTimePerFrame = m_avgTimePerFrame.load();
    BITMAPINFOHEADER& bmi = info->bmiHeader;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = m_width.load();
    bmi.biHeight = m_height.load();
    bmi.biPlanes = 1;
    bmi.biBitCount = qz::kBitsPerPixel;
    bmi.biCompression = BI_RGB;
    // Computed from the header's own width and height, not from a second load of the atomics, so
    // the size agrees with the header even if SetFormat runs in between.
    bmi.biSizeImage = qz::ImageSize(bmi.biWidth, bmi.biHeight);

    pMediaType->SetType(&MEDIATYPE_Video);
    pMediaType->SetFormatType(&FORMAT_VideoInfo);
    pMediaType->SetSubtype(&MEDIASUBTYPE_RGB24);
    pMediaType->SetSampleSize(bmi.biSizeImage);  // 0 makes the samples variable-sized
    pMediaType->SetTemporalCompression(FALSE);
    return S_OK;
}

HRESULT CaptureSource::CaptureStream::CheckMediaType(const CMediaType* pMediaType) noexcept {
    const HRESULT hr = CSourceStream::CheckMediaType(pMediaType);
    // Tests for S_OK rather than SUCCEEDED, so a success code such as S_FALSE is passed back as a
    // refusal instead of going on to the size check.
    if (hr != S_OK) {
        return hr;
    }
    // Equal to the offered type, so the block is a whole VIDEOINFO, unless building the offered
    // type failed for want of memory: then only an empty type compares equal, and it has none.
    return qz::ConnectionFits(pMediaType->Format(), pMediaType->FormatLength()) ? S_OK : E_FAIL;
}

bool CaptureSource::CaptureStream::ConnectionFormat(qz::VideoInfo* info) const noexcept {
    // The format type is checked first because it alone says how the bytes behind pbFormat are
    // laid out. An unconnected pin has no such type and gives false.
    return m_mt.formattype == FORMAT_VideoInfo &&
           qz::ReadVideoInfo(m_mt.pbFormat, m_mt.cbFormat, info);
}

HRESULT CaptureSource::CaptureStream::DecideBufferSize(IMemAllocator* pAlloc,
                                                       ALLOCATOR_PROPERTIES* pRequest) noexcept {
    if (pAlloc == nullptr || pRequest == nullptr) {
        return E_POINTER;
    }
    qz::VideoInfo connection{};
    if (!ConnectionFormat(&connection)) {
        return E_UNEXPECTED;
    }
    // The allocator's or peer's own wishes go in as the starting point. Only the count and size
    // are written back, so the requested alignment and prefix reach SetProperties unchanged.
    qz::BufferProperties asked{pRequest->cBuffers, pRequest->cbBuffer, pRequest->cbAlign,
                               pRequest->cbPrefix};
    if (!qz::DecideBuffers(connection.sizeImage, &asked)) {
        return E_FAIL;
    }
    pRequest->cBuffers = asked.buffers;
    pRequest->cbBuffer = asked.bytes;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr)) {
        return hr;
    }
    const qz::BufferProperties granted{actual.cBuffers, actual.cbBuffer, actual.cbAlign,
                                       actual.cbPrefix};
    // SetProperties may succeed and still grant something other than what was asked, so the actual
    // values decide whether the connection goes on.
    return qz::BuffersGranted(asked, granted) ? S_OK : E_FAIL;
}

HRESULT CaptureSource::CaptureStream::OnThreadStartPlay() noexcept {
    // Each streaming thread starts from a fresh frame clock. Without this, StampSample would
    // publish the previous session's drop total over the zero that BeginSession stored, and sample
    // times would continue from the old session.
    ResetFrameClock();
    return S_OK;
}

qz::StreamReading CaptureSource::CaptureStream::FramePort::Now() const noexcept {
    return m_pin->ReadStream();
}

bool CaptureSource::CaptureStream::FramePort::Wait(uint32_t ms) const noexcept {
    // True means the full time passed. A stop request gives false, and so does a failed wait, so a
    // broken handle ends the wait loop rather than spinning it.
    return WaitForSingleObject(m_pin->StopEvent(), ms) == WAIT_TIMEOUT;
}

bool CaptureSource::CaptureStream::FramePort::WaitForChange(uint32_t ms) const noexcept {
    // The stop event comes first because WaitForMultipleObjects reports the lowest signalled
    // index: when a stop and a stream change are both pending, the stop wins. Both a change and a
    // timeout return true, so the caller has to read the stream again to tell what happened.
    const HANDLE wake[2] = {m_pin->StopEvent(), m_pin->m_streamChanged.get()};
    return WaitForMultipleObjects(2, wake, FALSE, ms) != WAIT_OBJECT_0;
}

// The view and byte count start as null and 0 and are handed on even when the read fails, so the
// caller never sees stale values. mutexWaitMs must already be set, which FillBuffer does before
// each take.
int32_t CaptureSource::CaptureStream::FramePort::Read(qz::FrameHeader& header,
                                                      const uint8_t*& pixels,
                                                      uint32_t& pixelBytes) noexcept {
    const BYTE* view = nullptr;
    UINT32 bytes = 0;
    const HRESULT hr =
        m_pin->m_receiver->ReadFrame(&header, &view, &bytes, m_pin->StopEvent(), mutexWaitMs);
    pixels = view;
    pixelBytes = bytes;
    return hr;
}

int32_t CaptureSource::CaptureStream::FramePort::Release(const uint8_t* pixels) noexcept {
    return m_pin->m_receiver->ReleaseFrame(pixels);
}

HRESULT CaptureSource::CaptureStream::FillBuffer(IMediaSample* pSample) noexcept {
    if (pSample == nullptr || m_receiver == nullptr) {
        return E_UNEXPECTED;
    }
    // The frame is taken before the state lock: its waits (the pace, up to an interval the client
    // chose; the repeat wait; the reader's bounded wait for the writer's mutex) would otherwise
    // hold up every application call that takes the lock. Each of them ends at once on a stop
    // request. Nothing the lock guards is touched meanwhile: the reader and the frame clock are
    // this thread's, and the connection changes only while the filter is stopped, after a stop
    // has ended this thread.
    const int64_t intervalMs = qz::IntervalMs(m_avgTimePerFrame.load());
    m_port.mutexWaitMs = qz::MutexWaitMs(intervalMs);
    const qz::FrameTake take = qz::TakeFrame(m_clock, intervalMs, m_port);
    switch (take.outcome) {
        case qz::TakeOutcome::kStopped:
            return VFW_E_WRONG_STATE;  // a stop is waiting for this thread
        case qz::TakeOutcome::kFailed:
            return take.result;
        case qz::TakeOutcome::kFrame:
            break;
    }
    // From here the frame belongs to this call. The view is declared before the state lock, so on
    // an early return the lock is dropped first and the frame is given back after it.
    HeldView view(m_receiver.get(), take.pixels);

    CSampleStateLock lock(this);
    if (!lock.Held()) {
        return VFW_E_WRONG_STATE;
    }
    HRESULT hr = WritePicture(pSample, take);
    if (FAILED(hr)) {
        return hr;
    }
    // Released only after WritePicture, which reads straight from the view, and before
    // StampSample, so a failed release leaves the sample unstamped and uncounted.
    hr = view.Release();
    if (FAILED(hr)) {
        return hr;
    }
    return StampSample(pSample, take, intervalMs);
}

HRESULT CaptureSource::CaptureStream::WritePicture(IMediaSample* sample,
                                                   const qz::FrameTake& take) noexcept {
    qz::VideoInfo connection{};
    if (!ConnectionFormat(&connection)) {
        return E_UNEXPECTED;
    }
    const DWORD imageSize = connection.sizeImage;
    // The data length is always the connection's full image size, whatever the size of the source
    // frame, since smaller or missing pictures are filled out with black.
    HRESULT hr = sample->SetActualDataLength(LONG(imageSize));
    if (FAILED(hr)) {
        return hr;
    }
    BYTE* buffer = nullptr;
    hr = sample->GetPointer(&buffer);
    if (FAILED(hr)) {
        return hr;
    }
    // No clearing here: the mapper writes every one of the image's bytes, borders and row
    // padding as zeros, and an undelivered sample is never seen.
    const qz::PictureDecision picture =
        qz::DecidePicture(connection.width, connection.height, take);
    if (picture.kind == qz::PictureKind::kBrokenOutput) {
        return E_UNEXPECTED;
    }
    // The connection was checked, but the buffer is checked again before every write: a format
    // or allocator that breaks the rules ends the stream instead of overrunning the sample.
    const qz::OutputLayoutResult layout =
        qz::OutputLayout(connection.height, connection.bitCount, imageSize, sample->GetSize());
    if (!layout.ok) {
        return E_UNEXPECTED;
    }
    const qz::OutputPicture out{buffer, imageSize, connection.width, connection.height,
                                layout.stride};
    // A source of no pixels is the mapper's all-black picture.
    const qz::SourcePicture src =
        picture.kind == qz::PictureKind::kPicture
            ? qz::SourcePicture{take.pixels, take.pixelBytes, take.header.width, take.header.height}
            : qz::SourcePicture{nullptr, 0, 0, 0};
    return ToHresult(m_mapper.Render(picture.box, src, out));
}

HRESULT CaptureSource::CaptureStream::StampSample(IMediaSample* sample, const qz::FrameTake& take,
                                                  int64_t intervalMs) noexcept {
    // Times and the discontinuity flag describe this sample, so they are read from m_clock before
    // CompleteSample moves it on to the next. Reversing the order would stamp each sample with its
    // successor's values. An early return on a failed setter also skips CompleteSample and both
    // counters.
    const qz::SampleTimes times =
        qz::ComputeSampleTimes(m_clock.elapsedMs, m_clock.frameNumber, m_avgTimePerFrame.load());
    REFERENCE_TIME start = times.start;
    REFERENCE_TIME end = times.end;
    HRESULT hr = sample->SetTime(&start, &end);
    if (FAILED(hr)) {
        return hr;
    }
    LONGLONG mediaStart = times.mediaStart;
    LONGLONG mediaEnd = times.mediaEnd;
    hr = sample->SetMediaTime(&mediaStart, &mediaEnd);
    if (FAILED(hr)) {
        return hr;
    }
    hr = sample->SetDiscontinuity(m_clock.discontinuity ? TRUE : FALSE);
    if (FAILED(hr)) {
        return hr;
    }
    qz::CompleteSample(m_clock, intervalMs, take, ReadStream().streamTicks);
    // The drop count is a running total kept in m_clock, so it is stored whole, while the
    // delivered count has no other home and is incremented here.
    m_dropped.store(m_clock.dropped);
    m_delivered.fetch_add(1);
    return S_OK;
}

namespace {

// Saturates because long is 32 bits on Windows: a count of 3,000,000,000 is reported as
// 2,147,483,647 instead of wrapping to a negative number.
HRESULT CountOut(long* out, int64_t count) {
    if (out == nullptr) return E_POINTER;
    *out = count > LONG_MAX ? LONG_MAX : long(count);
    return S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::GetNumDropped(long* plDropped) noexcept {
    return CountOut(plDropped, m_dropped.load());
}

HRESULT STDMETHODCALLTYPE
CaptureSource::CaptureStream::GetNumNotDropped(long* plNotDropped) noexcept {
    return CountOut(plNotDropped, m_delivered.load());
}

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::GetDroppedInfo(long lSize, long* plArray,
                                                                       long* plNumCopied) noexcept {
    (void)lSize;
    (void)plArray;
    // Zero is written despite the error code, so a caller that ignores the result still finds no
    // entries to read.
    if (plNumCopied != nullptr) *plNumCopied = 0;
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE
CaptureSource::CaptureStream::GetAverageFrameSize(long* plAverageSize) noexcept {
    if (plAverageSize == nullptr) return E_POINTER;
    // The state lock keeps m_mt, including the format block it points to, from being replaced by a
    // connection while it is read. An unconnected pin reports 0 with S_OK.
    CAutoLock lock(m_pFilter->pStateLock());
    qz::VideoInfo connection{};
    *plAverageSize = ConnectionFormat(&connection) ? long(connection.sizeImage) : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::Notify(IBaseFilter* pSelf,
                                                               Quality q) noexcept {
    (void)pSelf;
    (void)q;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::SetSink(IQualityControl* piqc) noexcept {
    (void)piqc;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID,
                                                            DWORD) noexcept {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::Get(REFGUID guidPropSet, DWORD dwPropID,
                                                            LPVOID, DWORD, LPVOID pPropData,
                                                            DWORD cbPropData,
                                                            DWORD* pcbReturned) noexcept {
    // The property is checked before the buffer, so an unsupported query gets E_NOTIMPL even with
    // null pointers. For the category itself the size must be exactly 16 bytes; a larger buffer is
    // refused as well.
    if (guidPropSet != AMPROPSETID_Pin || dwPropID != AMPROPERTY_PIN_CATEGORY) {
        return E_NOTIMPL;
    }
    if (pPropData == nullptr) {
        return E_POINTER;
    }
    if (cbPropData != sizeof(GUID)) {
        return E_INVALIDARG;
    }
    std::memcpy(pPropData, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
    // The byte count is optional for callers, as usual for property sets.
    if (pcbReturned != nullptr) {
        *pcbReturned = sizeof(GUID);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::QuerySupported(
    REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) noexcept {
    if (guidPropSet != AMPROPSETID_Pin || dwPropID != AMPROPERTY_PIN_CATEGORY) {
        return E_NOTIMPL;
    }
    // The out pointer is optional: with null, the return code alone tells whether the category is
    // supported. Only reading is announced, matching Set.
    if (pTypeSupport != nullptr) {
        *pTypeSupport = KSPROPERTY_SUPPORT_GET;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::SetFormat(AM_MEDIA_TYPE* pmt) noexcept {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    const qz::ProposedFormat proposed{
        pmt->formattype == FORMAT_VideoInfo, pmt->majortype == MEDIATYPE_Video,
        pmt->subtype == MEDIASUBTYPE_RGB24, pmt->pbFormat, pmt->cbFormat};
    qz::OutputFormat accepted{};
    // Both refusals return before anything is stored, so the current format survives a bad
    // proposal. What gets stored is AcceptFormat's result, not the caller's block read again.
    switch (qz::AcceptFormat(proposed, m_avgTimePerFrame.load(), &accepted)) {
        case qz::FormatAnswer::kAccepted:
            break;
        case qz::FormatAnswer::kNoBlock:
            return E_UNEXPECTED;
        case qz::FormatAnswer::kInvalid:
            return VFW_E_INVALIDMEDIATYPE;
    }
    SetOutputFormat(accepted.avgTimePerFrame, accepted.width, accepted.height);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::GetFormat(AM_MEDIA_TYPE** ppmt) noexcept {
    if (ppmt == nullptr) {
        return E_POINTER;
    }
    *ppmt = nullptr;
    CMediaType offered;
    const HRESULT hr = GetMediaType(&offered);
    if (FAILED(hr)) {
        return hr;
    }
    // The caller receives its own copy, format block included, and has to free it. The local type
    // frees its block when this call returns.
    AM_MEDIA_TYPE* copy = CreateMediaType(&offered);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    *ppmt = copy;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
CaptureSource::CaptureStream::GetNumberOfCapabilities(int* piCount, int* piSize) noexcept {
    if (piCount == nullptr || piSize == nullptr) {
        return E_POINTER;
    }
    *piCount = qz::kCapabilityCount;
    *piSize = qz::kCapabilityRecordBytes;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CaptureSource::CaptureStream::GetStreamCaps(int iIndex,
                                                                      AM_MEDIA_TYPE** ppmt,
                                                                      BYTE* pSCC) noexcept {
    if (ppmt == nullptr || pSCC == nullptr) {
        return E_POINTER;
    }
    *ppmt = nullptr;
    // A pure query: only SetFormat chooses the size. Clients look their pin up again (which reads
    // the capabilities) between SetFormat and the connection, and must get the size they set.
    const qz::FrameSize entry = qz::CapabilityAt(iIndex);

    CMediaType offered;
    HRESULT hr = GetMediaType(&offered);
    if (FAILED(hr)) {
        return hr;
    }
    AM_MEDIA_TYPE* copy = CreateMediaType(&offered);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The offered block is a VIDEOINFO, whose leading members are those of VIDEOINFOHEADER, so the
    // header can be edited in place. The edits touch only this copy and leave the pin's format
    // alone.
    VIDEOINFOHEADER* vih = reinterpret_cast<VIDEOINFOHEADER*>(copy->pbFormat);
    copy->bFixedSizeSamples = FALSE;
    // Announced as a VIDEOINFOHEADER while the whole VIDEOINFO stays behind pbFormat.
    copy->cbFormat = sizeof(VIDEOINFOHEADER);
    // The offered type carries the current size; the entry's replaces it.
    vih->bmiHeader.biWidth = entry.width;
    vih->bmiHeader.biHeight = entry.height;
    // The image size must follow the replaced dimensions, and lSampleSize follows it in turn. For
    // a 640 x 480 entry, RGB24 needs 640 * 3 * 480 = 921,600 bytes.
    vih->bmiHeader.biSizeImage = qz::ImageSize(entry.width, entry.height);
    copy->lSampleSize = vih->bmiHeader.biSizeImage;

    VIDEO_STREAM_CONFIG_CAPS caps;
    // The whole record is copied to the caller below, so members not assigned here, such as the
    // stretch and shrink taps, and any padding must be zero rather than leftover stack bytes.
    std::memset(&caps, 0, sizeof caps);
    caps.guid = FORMAT_VideoInfo;
    caps.VideoStandard = 0;
    caps.InputSize = Size(qz::caps::kInputSize);
    caps.MinCroppingSize = Size(qz::caps::kMinCroppingSize);
    caps.MaxCroppingSize = Size(qz::caps::kMaxCroppingSize);
    caps.CropGranularityX = qz::caps::kCropGranularityX;
    caps.CropGranularityY = qz::caps::kCropGranularityY;
    caps.CropAlignX = qz::caps::kCropAlignX;
    caps.CropAlignY = qz::caps::kCropAlignY;
    caps.MinOutputSize = Size(qz::caps::kMinOutputSize);
    // Among the limits only this one depends on the index; the others are the same constants for
    // every entry.
    caps.MaxOutputSize = Size(entry);
    caps.OutputGranularityX = qz::caps::kOutputGranularityX;
    caps.OutputGranularityY = qz::caps::kOutputGranularityY;
    caps.MinFrameInterval = qz::caps::kMinFrameInterval;
    caps.MaxFrameInterval = qz::caps::kMaxFrameInterval;
    caps.MinBitsPerSecond = qz::caps::kMinBitsPerSecond;
    caps.MaxBitsPerSecond = qz::caps::kMaxBitsPerSecond;
    std::memcpy(pSCC, &caps, sizeof caps);  // the caller's buffer need not be aligned
    *ppmt = copy;
    return S_OK;
}
