// The real camera from the built QZCapture.dll in Wine's filter graph, the way a capture
// application holds it: camera -> Sample Grabber -> Null Renderer, connected pin to pin so that
// no tee or converter comes between.
#pragma once

#include <dshow.h>
#include <qedit.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "tests/support/owners.h"

namespace qz_test {

// Counts the samples the grabber sees and hands each one to Check(), which a campaign may
// override; runs on the camera's streaming thread.
class SampleSink : public ISampleGrabberCB {
  public:
    virtual ~SampleSink() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
        return qz_test::QueryStackObject<ISampleGrabberCB>(this, IID_ISampleGrabberCB, riid, ppv);
    }
    // Outlives the graph; no reference counting.
    STDMETHODIMP_(ULONG) AddRef() noexcept override { return 2; }
    STDMETHODIMP_(ULONG) Release() noexcept override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample* sample) noexcept override;
    STDMETHODIMP BufferCB(double, BYTE*, long) noexcept override { return S_OK; }

    // The byte count every sample must carry (the connection's image size); 0 checks nothing.
    std::atomic<long> expectedLength{0};
    std::atomic<long> samples{0};
    std::atomic<long> wrongLength{0};

    // Waits, bounded, until more than `count` samples arrived.
    bool WaitBeyond(long count, DWORD timeoutMs) const;

  protected:
    virtual void Check(const BYTE*, long) {}
};

// Creates the camera through the module's class factory (DllGetClassObject), as COM would.
HRESULT CreateCamera(IBaseFilter** camera);

// A VIDEOINFOHEADER type of uncompressed RGB24 at this size and interval, for SetFormat.
class FormatType {
  public:
    FormatType(int32_t width, int32_t height, int64_t interval);
    AM_MEDIA_TYPE* get() { return &m_type; }

  private:
    AM_MEDIA_TYPE m_type{};
    VIDEOINFOHEADER m_vih{};
};

class CameraGraph {
  public:
    // Builds the graph around `camera` (kept referenced) with `sink` on the grabber.
    HRESULT Build(IBaseFilter* camera, SampleSink* sink);
    HRESULT SetFormat(int32_t width, int32_t height, int64_t interval);
    // GetStreamCaps of the index, then SetFormat with the type it answered.
    HRESULT SelectCapability(int index);
    // Connects both links; the connection's size is read back from the grabber.
    HRESULT Connect();
    HRESULT Disconnect();
    HRESULT Run();
    HRESULT Stop();
    int32_t ConnectedWidth() const { return m_width; }
    int32_t ConnectedHeight() const { return m_height; }
    long ConnectedImageBytes() const { return m_imageBytes; }
    // The graph's event queue: the first EC_ERRORABORT or EC_COMPLETE since the last look.
    long TakeStreamEnd();
    void Release();

  private:
    qz::ComPtr<IBaseFilter> m_camera;
    qz::ComPtr<IGraphBuilder> m_graph;
    qz::ComPtr<IBaseFilter> m_grabberFilter;
    qz::ComPtr<IBaseFilter> m_null;
    qz::ComPtr<ISampleGrabber> m_grabber;
    qz::ComPtr<IMediaControl> m_control;
    qz::ComPtr<IMediaEventEx> m_events;
    qz::ComPtr<IPin> m_cameraOut, m_grabberIn, m_grabberOut, m_nullIn;
    qz::ComPtr<IAMStreamConfig> m_config;
    int32_t m_width = 0, m_height = 0;
    long m_imageBytes = 0;
};

}  // namespace qz_test
