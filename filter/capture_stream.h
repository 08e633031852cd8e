// The camera's one output pin, "Output": the RGB24 type it offers, buffer sizing, stream
// configuration (IAMStreamConfig), the capture pin category (IKsPropertySet) and the
// production of every video sample from the newest frame of the channel.
//
// Threads:
//  - Application threads: the query, IAMStreamConfig and IKsPropertySet (no lock), and the
//    connection procedure (CheckMediaType, SetMediaType, DecideBufferSize, with the filter's
//    state lock held by the base).
//  - The streaming thread: OnThreadStartPlay, then FillBuffer per sample. FillBuffer takes its
//    frame (the live pace, the repeat wait, the read) without a lock, every wait ending on a stop
//    request, then holds the state lock through CSampleStateLock for the copy and the times, so
//    that a stop never waits for a sample that has not begun.
//  - The current output format (m_avgTimePerFrame, m_width, m_height) is written by application
//    threads without a lock and read by the streaming thread. Each member is an atomic of its
//    own, so each read sees one whole value (the 64-bit interval included, on the 32-bit build),
//    but the three are not one value: a read during a SetFormat may pair a new width with the old
//    height. That is harmless, since the format only takes effect at the next connection, which
//    reads it while the filter is stopped.
//  - The frame clock, the reader and the picture mapper are the streaming thread's, and the
//    creation's before any streaming thread exists.
//  - The stream's state (running or paused, its start time and clock) comes from the filter's
//    Pause, Run and SetSyncSource on application threads; the streaming thread only reads it, and
//    delivers nothing while paused (the filter answers VFW_S_CANT_CUE there, as live sources do).
#pragma once

#include <dshow.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "channel/event_receiver.h"
#include "dshow_base/pin.h"
#include "filter/capture_source.h"
#include "filter/video_format.h"
#include "picture/letterbox.h"
#include "picture/sample_sequence.h"

class CaptureSource::CaptureStream : public CSourceStream,
                                     public IKsPropertySet,
                                     public IAMStreamConfig,
                                     public IAMDroppedFrames {
  public:
    // Enters itself in the filter's pin array (the filter then owns it); failures go to *phr.
    // The current output format starts at the default of filter/video_format.h and the frame
    // clock at 0, 0, -1.
    CaptureStream(LPCTSTR objectName, HRESULT* phr, CSource* filter, LPCWSTR pinName) noexcept;
    // Destroys the reader (m_receiver). No FillBuffer runs by then: the streaming thread has
    // ended, or the last release came from its own call out, after its FillBuffer returned.
    ~CaptureStream() override = default;

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Set up by the filter's creation, before any streaming thread exists.
    void SetReader(qz::ReceiverPtr receiver) noexcept { m_receiver = std::move(receiver); }
    void SetOutputFormat(REFERENCE_TIME avgTimePerFrame, LONG width, LONG height) noexcept;
    void ResetFrameClock() noexcept;

    // The stream's state as the filter changes it (application threads, serialised by the
    // filter's state changes): a new session when leaving Stopped (the drop counts start again),
    // Run with its start time and the graph's clock (null: none), Pause, and a new clock.
    void BeginSession() noexcept;
    void RunStream(REFERENCE_TIME tStart, IReferenceClock* clock) noexcept;
    void PauseStream() noexcept;
    void ChangeClock(IReferenceClock* clock) noexcept;

    DECLARE_IUNKNOWN
    // IKsPropertySet, IQualityControl, IAMStreamConfig, then the base pin's (IPin, IUnknown).
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override;

    // The offered type, built from the current output format.
    HRESULT GetMediaType(CMediaType* pMediaType) noexcept override;
    using CSourceStream::GetMediaType;
    // The offered type exactly, and only with an image size below 2^32 bytes: larger sizes
    // would wrap and leave the buffer smaller than the picture.
    HRESULT CheckMediaType(const CMediaType* pMediaType) noexcept override;
    // At least three buffers of at least the connection's image size.
    HRESULT DecideBufferSize(IMemAllocator* pAlloc,
                             ALLOCATOR_PROPERTIES* pRequest) noexcept override;

    HRESULT FillBuffer(IMediaSample* pSample) noexcept override;
    HRESULT OnThreadStartPlay() noexcept override;

    // IQualityControl: accepted and ignored, as the filter does.
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* pSelf, Quality q) noexcept override;
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* piqc) noexcept override;

    // IKsPropertySet: only the pin category can be read, and it is PIN_CATEGORY_CAPTURE.
    HRESULT STDMETHODCALLTYPE Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                                  DWORD cbInstanceData, LPVOID pPropData,
                                  DWORD cbPropData) noexcept override;
    HRESULT STDMETHODCALLTYPE Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                                  DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData,
                                  DWORD* pcbReturned) noexcept override;
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID guidPropSet, DWORD dwPropID,
                                             DWORD* pTypeSupport) noexcept override;

    // IAMStreamConfig. SetFormat takes a size for the next connection (a connected pin keeps its
    // type) and an interval at once, but only an RGB24 VIDEOINFOHEADER type of a size and
    // interval the pin can deliver (filter/video_format.h: qz::AcceptFormat). GetStreamCaps only
    // reads: the current format stays as SetFormat left it.
    HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* pmt) noexcept override;
    HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** ppmt) noexcept override;
    HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* piCount, int* piSize) noexcept override;
    HRESULT STDMETHODCALLTYPE GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt,
                                            BYTE* pSCC) noexcept override;

    // IAMDroppedFrames, counted since the session began: due times the camera skipped because it
    // was more than an interval late (a downstream that held a sample, a machine that could not
    // keep up), and samples it delivered. Frame numbers of dropped frames are not kept
    // (GetDroppedInfo: E_NOTIMPL); the average frame size is the connection's image size.
    HRESULT STDMETHODCALLTYPE GetNumDropped(long* plDropped) noexcept override;
    HRESULT STDMETHODCALLTYPE GetNumNotDropped(long* plNotDropped) noexcept override;
    HRESULT STDMETHODCALLTYPE GetDroppedInfo(long lSize, long* plArray,
                                             long* plNumCopied) noexcept override;
    HRESULT STDMETHODCALLTYPE GetAverageFrameSize(long* plAverageSize) noexcept override;

  private:
    // The platform's side of qz::TakeFrame: the monotonic clock, waits that end on the stop
    // request, and the reader. Built once with the pin; streaming thread only.
    class FramePort {
      public:
        explicit FramePort(CaptureStream* pin) noexcept : m_pin(pin) {}
        qz::StreamReading Now() const noexcept;
        bool Wait(uint32_t ms) const noexcept;
        bool WaitForChange(uint32_t ms) const noexcept;
        int32_t Read(qz::FrameHeader& header, const uint8_t*& pixels,
                     uint32_t& pixelBytes) noexcept;
        int32_t Release(const uint8_t* pixels) noexcept;

        DWORD mutexWaitMs = 0;  // the reader's longest wait for the writer, from the interval

      private:
        CaptureStream* m_pin;
    };

    // The source clock of the stream time: the graph's clock, else the monotonic clock. False
    // when the graph's clock fails to answer.
    static bool SourceNow(IReferenceClock* clock, int64_t* ticks) noexcept;
    // The stream time now, from a copy of the timeline taken under its lock.
    qz::StreamReading ReadStream() const noexcept;

    // The connection's picture, read from m_mt's VIDEOINFOHEADER; false when m_mt holds none.
    bool ConnectionFormat(qz::VideoInfo* info) const noexcept;
    // The three steps of FillBuffer after the frame is taken, under the state lock: the picture
    // into the sample's buffer, then the sample's times and the frame clock's advance.
    HRESULT WritePicture(IMediaSample* sample, const qz::FrameTake& take) noexcept;
    HRESULT StampSample(IMediaSample* sample, const qz::FrameTake& take,
                        int64_t intervalMs) noexcept;

    // Current output format: written by application threads, read by all.
    std::atomic<int64_t> m_avgTimePerFrame;
    std::atomic<int32_t> m_width;
    std::atomic<int32_t> m_height;
    qz::SampleClock m_clock;  // the frame clock and the pace: the streaming thread's
    qz::ReceiverPtr m_receiver;
    qz::PictureMapper m_mapper;  // streaming thread; its column table persists
    FramePort m_port{this};

    // The stream time and its source clock, written by the filter's state changes and read by
    // the streaming thread, each under m_timelineLock (held only to copy or change them, never
    // while a clock is asked: the copy is read outside it). The timeline's changes also set
    // m_streamChanged (auto reset), which ends the streaming thread's current wait.
    mutable CCritSec m_timelineLock;
    qz::StreamTimeline m_timeline;
    qz::ComPtr<IReferenceClock> m_timeClock;
    qz::UniqueHandle m_streamChanged;
    // Published by the streaming thread after each sample for IAMDroppedFrames.
    std::atomic<int64_t> m_dropped{0};
    std::atomic<int64_t> m_delivered{0};
};
