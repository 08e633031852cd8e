// Hand-written fakes for the pin's unit tests under Wine: a frame reader with scripted frames,
// a media sample over a plain buffer, an allocator that grants what it is told, and a plain
// CSource that owns the pin under test.
#pragma once

#include <dshow.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "channel/event_receiver.h"
#include "dshow_base/filter.h"
#include "dshow_base/media_type.h"
#include "filter/capture_stream.h"
#include "tests/support/owners.h"

namespace qz_test {

using namespace qz;

// {1B2E6A53-57D6-4C33-9F1D-6D5F2E0C8A41}
inline constexpr CLSID kTestSourceClsid = {
    0x1b2e6a53, 0x57d6, 0x4c33, {0x9f, 0x1d, 0x6d, 0x5f, 0x2e, 0x0c, 0x8a, 0x41}};

struct ScriptedFrame {
    FrameHeader header{};
    std::vector<BYTE> pixels;
    UINT32 pixelBytes = 0;  // what the view claims to hold
    HRESULT hr = S_OK;
};

ScriptedFrame MakeFrame(int32_t w, int32_t h, int64_t stamp, uint32_t seed);

// What the reader saw, kept by the test beyond the reader's destruction.
struct ReaderLog {
    int reads = 0;
    int releases = 0;
    bool viewOpen = false;  // a view handed out and not yet released
    bool readWhileOpen = false;
    bool destroyed = false;
};

// Hands out the scripted frames in order, the last one again once they run out.
class FakeReceiver : public IReceiver {
  public:
    explicit FakeReceiver(ReaderLog* log) : m_log(log) {}
    void Push(ScriptedFrame f) { m_frames.push_back(std::move(f)); }
    void Clear() {
        m_frames.clear();
        m_started = false;
    }

    void Destroy() override {
        m_log->destroyed = true;
        delete this;
    }
    HRESULT ReadFrame(FrameHeader* header, const BYTE** pixels, UINT32* pixelBytes, HANDLE,
                      DWORD) override {
        ++m_log->reads;
        if (m_log->viewOpen) m_log->readWhileOpen = true;
        if (m_frames.size() > 1 && m_started) m_frames.pop_front();
        m_started = true;
        if (m_frames.empty()) return E_UNEXPECTED;
        const ScriptedFrame& f = m_frames.front();
        if (FAILED(f.hr)) return f.hr;
        *header = f.header;
        // Like the real reader's view, never null: the pixels follow the header in its copy.
        static const BYTE kNoPixels = 0;
        *pixels = f.pixels.empty() ? &kNoPixels : f.pixels.data();
        *pixelBytes = f.pixelBytes;
        m_log->viewOpen = true;
        return S_OK;
    }
    HRESULT ReleaseFrame(const BYTE* pixels) override {
        ++m_log->releases;
        m_log->viewOpen = false;
        return pixels == nullptr ? E_POINTER : S_OK;
    }

  private:
    ReaderLog* m_log;
    std::deque<ScriptedFrame> m_frames;
    bool m_started = false;
};

// A sample over a buffer of `size` bytes. SetActualDataLength refuses more than `size` unless
// told to lie (an allocator that breaks its contract).
class FakeSample : public IMediaSample {
  public:
    explicit FakeSample(size_t size, BYTE fill = 0xA5) : m_buffer(size + 64, fill), m_size(size) {}

    std::vector<BYTE> m_buffer;  // 64 guard bytes beyond m_size
    size_t m_size;
    bool m_acceptAnyLength = false;
    HRESULT m_getPointerHr = S_OK;
    HRESULT m_setTimeHr = S_OK;
    HRESULT m_setMediaTimeHr = S_OK;
    LONG m_actualLength = -1;
    bool m_timeSet = false;
    REFERENCE_TIME m_start = -1, m_end = -1;
    bool m_mediaTimeSet = false;
    LONGLONG m_mediaStart = -1, m_mediaEnd = -1;
    bool m_discontinuity = false;

    bool GuardIntact(BYTE fill = 0xA5) const {
        for (size_t i = m_size; i < m_buffer.size(); ++i) {
            if (m_buffer[i] != fill) return false;
        }
        return true;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return qz_test::QueryStackObject<IMediaSample>(this, IID_IMediaSample, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetPointer(BYTE** pp) override {
        if (FAILED(m_getPointerHr)) return m_getPointerHr;
        *pp = m_buffer.data();
        return S_OK;
    }
    LONG STDMETHODCALLTYPE GetSize() override { return LONG(m_size); }
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override {
        if (FAILED(m_setTimeHr)) return m_setTimeHr;
        m_timeSet = true;
        m_start = *start;
        m_end = *end;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsPreroll() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetPreroll(BOOL) override { return S_OK; }
    LONG STDMETHODCALLTYPE GetActualDataLength() override { return m_actualLength; }
    HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override {
        if (!m_acceptAnyLength && (length < 0 || size_t(length) > m_size)) {
            return VFW_E_BUFFER_OVERFLOW;
        }
        m_actualLength = length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE**) override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL discontinuity) override {
        m_discontinuity = discontinuity != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* end) override {
        if (FAILED(m_setMediaTimeHr)) return m_setMediaTimeHr;
        m_mediaTimeSet = true;
        m_mediaStart = *start;
        m_mediaEnd = *end;
        return S_OK;
    }
};

// Records what it was asked for and grants `grant` bytes and `grantBuffers` buffers (or what was
// asked for when negative).
class FakeAllocator : public IMemAllocator {
  public:
    ALLOCATOR_PROPERTIES m_asked{};
    bool m_wasAsked = false;
    LONG m_grant = -1;
    LONG m_grantBuffers = -1;
    HRESULT m_hr = S_OK;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return qz_test::QueryStackObject<IMemAllocator>(this, IID_IMemAllocator, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request,
                                            ALLOCATOR_PROPERTIES* actual) override {
        m_wasAsked = true;
        m_asked = *request;
        if (FAILED(m_hr)) return m_hr;
        *actual = *request;
        if (m_grant >= 0) actual->cbBuffer = m_grant;
        if (m_grantBuffers >= 0) actual->cBuffers = m_grantBuffers;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Decommit() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*,
                                        DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample*) override { return S_OK; }
};

// A plain CSource holding one CaptureStream, as the camera filter will; the test holds one
// reference on it. The pin is given the fake reader.
class PinFixture : public testing::Test {
  public:
    void SetUp() override;
    void TearDown() override;

    // Gives the pin a connection type as the connection procedure would (SetMediaType).
    void ConnectAs(const CMediaType& mt);
    void ConnectOffered();
    // A new production session that runs at once, without a clock (times count from here), as
    // the camera filter's Pause and Run make it; then the pin's start of production.
    HRESULT RestartStream();
    // The current offered type (GetFormat), freed by the caller with DeleteMediaType.
    AM_MEDIA_TYPE* Offered();
    LONG FilterRefs();
    CCritSec* StateLock() { return m_filter->pStateLock(); }

    CSource* m_filter = nullptr;
    CaptureSource::CaptureStream* m_pin = nullptr;
    FakeReceiver* m_reader = nullptr;  // owned by the pin
    ReaderLog m_log;
    LONG m_objectsAtStart = 0;
    qz::ComApartment m_com{COINIT_MULTITHREADED};
};

const VIDEOINFOHEADER* Vih(const AM_MEDIA_TYPE* mt);

}  // namespace qz_test
