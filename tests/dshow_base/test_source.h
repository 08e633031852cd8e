// A source filter built on the layer for its tests: one pin "Output" offering 32 x 24 RGB24 at
// 30 frames per second, whose FillBuffer writes a counter pattern and can be told to fail,
// to end the stream, or to sleep while it holds the state lock.
#pragma once

#include <atomic>

#include "dshow_base/streams.h"

namespace qz_test {

constexpr LONG kWidth = 32;
constexpr LONG kHeight = 24;
constexpr LONG kImageSize = kWidth * 3 * kHeight;  // rows of 96 bytes need no padding
constexpr REFERENCE_TIME kFrameTime = 333333;      // 100-ns units
extern const CLSID CLSID_TestSource;

// Byte i of sample n.
inline BYTE PatternByte(LONGLONG n, LONG i) {
    return static_cast<BYTE>((n * 7 + i) & 0xFF);
}

// Follows the samples of one run of TestStream as they arrive downstream: frame 0 first, then
// each the next, with the stream's times, length and pattern.
class SampleSequence {
  public:
    void ExpectNewRun() { m_nextFrame = 0; }
    // Whether `sample` is the frame expected now; the frame after it is expected next either way.
    bool Follows(IMediaSample* sample);

  private:
    std::atomic<LONGLONG> m_nextFrame{0};
};

class TestStream;

class TestSource : public CSource {
  public:
    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    // Creates a filter with one pin and one reference.
    static TestSource* Create();

    TestStream* Stream() { return m_stream; }
    // Adds a second pin (it is then owned by the filter like the first).
    HRESULT AddSecondPin();
    LONG RefCount() const { return m_cRef; }

    static std::atomic<int> s_destroyed;

  private:
    explicit TestSource(LPUNKNOWN pUnk);
    ~TestSource() override;
    TestStream* m_stream = nullptr;
};

class TestStream : public CSourceStream, public IKsPropertySet {
  public:
    TestStream(HRESULT* phr, TestSource* pFilter, LPCWSTR name);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid,
                                                          void** ppv) noexcept override;

    HRESULT FillBuffer(IMediaSample* pSample) override;
    HRESULT OnThreadStartPlay() override;
    HRESULT GetMediaType(CMediaType* pmt) override;
    using CSourceStream::GetMediaType;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT DeliverEndOfStream() override;

    // IKsPropertySet: the pin category, so the capture graph builder takes it as a capture pin.
    HRESULT STDMETHODCALLTYPE Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) noexcept override;
    HRESULT STDMETHODCALLTYPE Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                                  DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData,
                                  DWORD* pcbReturned) noexcept override;
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID guidPropSet, DWORD dwPropID,
                                             DWORD* pTypeSupport) noexcept override;

    // What the tests set (before streaming or from any thread).
    std::atomic<LONGLONG> failAt{-1};  // FillBuffer call number that fails
    std::atomic<HRESULT> failCode{E_FAIL};
    std::atomic<LONGLONG> endAt{-1};         // FillBuffer call number that answers S_FALSE
    std::atomic<DWORD> sleepUnderLockMs{0};  // slept while holding the state lock
    std::atomic<ULONG> buffers{1};           // cBuffers that DecideBufferSize asks for

    // What the tests read.
    std::atomic<LONGLONG> fillCalls{0};
    std::atomic<LONGLONG> gaveUp{0};  // FillBuffers whose lock gave up for a stop
    std::atomic<int> startPlays{0};
    std::atomic<int> endOfStreams{0};
    // DecideBufferSize calls: the allocator and the properties as they came in.
    std::atomic<int> decideCalls{0};
    IMemAllocator* decideAlloc[2] = {nullptr, nullptr};  // not counted
    ALLOCATOR_PROPERTIES decideProps[2] = {};

    CMediaType& ConnectionType() { return m_mt; }
    IMemAllocator* Allocator() { return m_pAllocator.get(); }

  private:
    LONGLONG m_frame = 0;  // streaming thread only
};

}  // namespace qz_test
