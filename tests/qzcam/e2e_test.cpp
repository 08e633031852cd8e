// The whole way of a frame to a Media Foundation application, under Wine: qzfeed (the companion)
// writes the channel; qzcam relay, a process of its own, copies it into the mirror; this process
// stands in for Frame Server: it creates the built QZCapture.dll's media source by CLSID through
// COM from the registry and reads it with the source reader. Every picture that comes out must be
// exactly the letterbox mapping of one frame qzfeed wrote. At the same time a DirectShow camera
// of the same DLL streams from the same channel into a sink of ours and must see every frame.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mf/media_source_clsid.h"
#include "mf/video_formats.h"
#include "picture/yuv_picture.h"
#include "tests/e2e/sink_filter.h"
#include "tests/mf/mf_support.h"
#include "tests/qzcam/processes.h"
#include "tests/server/camera_dll.h"
#include "tests/support/graph.h"
#include "tools/test_writer/pattern.h"

namespace qz_test {
namespace {

constexpr wchar_t kQzcam[] = QZ_WIDEN(QZ_QZCAM_EXE);
constexpr wchar_t kQzfeed[] = QZ_WIDEN(QZ_QZFEED_EXE);
constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr int kFrames = 40;  // qzfeed shows each for 100 ms

// Frame k (from 1) as qzfeed stores it: bottom row first. Stored row 0 (the bottom row, the
// first pixel of a bottom-up DIB) is one colour that says k; the rest is the test pattern.
std::vector<uint8_t> StoredFrame(int k) {
    std::vector<uint8_t> stored(size_t(kWidth) * kHeight * 3);
    for (uint32_t r = 0; r < uint32_t(kHeight); ++r) {
        for (uint32_t x = 0; x < uint32_t(kWidth); ++x) {
            uint8_t* p = &stored[(size_t(r) * kWidth + x) * 3];
            if (r == 0) {
                p[0] = uint8_t(k);
                p[1] = uint8_t(255 - k);
                p[2] = 64;
            } else {
                for (uint32_t c = 0; c < 3; ++c) p[c] = qz::PatternByte(x, r, c, uint32_t(k));
            }
        }
    }
    return stored;
}

// The same frame as qzfeed reads it: top-down rows.
std::vector<uint8_t> TopDown(const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> rows(stored.size());
    const size_t row = size_t(kWidth) * 3;
    for (int32_t r = 0; r < kHeight; ++r) {
        std::copy_n(&stored[size_t(r) * row], row, &rows[size_t(kHeight - 1 - r) * row]);
    }
    return rows;
}

// The literal NV12 mapping of a stored frame into `format`, tightly packed.
std::vector<uint8_t> ExpectedNv12(const qz::VideoFormat& format,
                                  const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> out(qz::PictureBytes(format));
    const uint32_t stride = qz::DefaultStride(format);
    const qz::Nv12Picture nv12{
        out.data(), stride,       out.data() + size_t(stride) * format.height,
        stride,     format.width, format.height};
    qz::Letterbox box{};
    EXPECT_EQ(qz::ComputeLetterbox(format.width, format.height, kWidth, kHeight, &box.scale,
                                   &box.xOffset, &box.yOffset),
              qz::Status::kOk);
    const qz::SourcePicture src{stored.data(), uint32_t(stored.size()), kWidth, kHeight};
    qz::MapNv12Literal(box, src, nv12);
    return out;
}

HRESULT SetCameraFormat(IPin* pin) {
    qz::ComPtr<IAMStreamConfig> config;
    HRESULT hr = pin->QueryInterface(IID_IAMStreamConfig, config.put_void());
    if (FAILED(hr)) return hr;
    AM_MEDIA_TYPE* mt = nullptr;
    if (FAILED(hr = config->GetFormat(&mt))) return hr;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->bmiHeader.biWidth = kWidth;
    vih->bmiHeader.biHeight = kHeight;
    vih->bmiHeader.biSizeImage = DWORD(kWidth * 3 * kHeight);
    vih->AvgTimePerFrame = 333333;  // 30 a second: three samples of each of qzfeed's frames
    hr = config->SetFormat(mt);
    CoTaskMemFree(mt->pbFormat);
    CoTaskMemFree(mt);
    return hr;
}

TEST(EndToEnd, QzfeedToTheSourceReaderThroughTheRelayBesideADirectShowCamera) {
    const qz::ComApartment com(COINIT_MULTITHREADED);
    ASSERT_TRUE(SUCCEEDED(com.hr()));
    const MfScope mf;
    ASSERT_EQ(mf.hr(), S_OK);
    ASSERT_TRUE(Dll().Complete()) << GetLastError();
    ASSERT_EQ(Dll().registerServer(), S_OK);

    std::vector<std::vector<uint8_t>> stored;
    for (int k = 1; k <= kFrames; ++k) stored.push_back(StoredFrame(k));
    const size_t formatIndex = qz::FindVideoFormat(qz::kFourCcNv12, kWidth, kHeight, 30, 1);
    ASSERT_LT(formatIndex, qz::VideoFormatCount());
    const qz::VideoFormat& format = qz::VideoFormatAt(formatIndex);
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& frame : stored) expected.push_back(ExpectedNv12(format, frame));

    // The DirectShow camera, streaming into our sink.
    qz::ComPtr<IBaseFilter> camera;
    ASSERT_EQ(CreateCamera(IID_IBaseFilter, camera.put_void()), S_OK);
    SinkFilter* sink = new SinkFilter(4096, false);
    qz::ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    ASSERT_EQ(graph->AddFilter(camera.get(), L"Camera"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink, L"Sink"), S_OK);
    qz::ComPtr<IPin> output;
    ASSERT_EQ(FindPin(camera.get(), PINDIR_OUTPUT, output.put()), S_OK);
    ASSERT_EQ(SetCameraFormat(output.get()), S_OK);
    ASSERT_EQ(graph->ConnectDirect(output.get(), sink->Pin(), nullptr), S_OK);
    qz::ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.put_void()), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_EQ(WaitForGraphState(control.get(), State_Running), S_OK);

    // The media source, as Frame Server creates it, and a reader at 640 x 480 NV12.
    qz::ComPtr<IMFMediaSource> source;
    ASSERT_EQ(CoCreateInstance(CLSID_LingavoxMediaSource, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IMFMediaSource, source.put_void()),
              S_OK);
    qz::ComPtr<IMFSourceReader> reader = ReaderAt(source.get(), DWORD(formatIndex));
    ASSERT_TRUE(reader);

    RelayProcess relay(kQzcam);
    Handle input;
    const Handle qzfeed = StartProcess(
        L"\"" + std::wstring(kQzfeed) + L"\" raw 640x480 rgb24 --rate 10 --quiet", &input);
    ASSERT_TRUE(qzfeed);
    std::thread writer([&] {
        for (const auto& frame : stored) {
            const std::vector<uint8_t> rows = TopDown(frame);
            DWORD written = 0;
            if (!WriteFile(input.get(), rows.data(), DWORD(rows.size()), &written, nullptr)) break;
        }
        input.reset();  // qzfeed ends at the end of its input
    });

    // Every sample until qzfeed has ended: black (before the first frame crossed) or exactly
    // one of the frames, never anything else.
    std::set<int> shown;
    int samples = 0, black = 0, wrong = 0;
    const ULONGLONG end = GetTickCount64() + 30000;
    while (WaitForSingleObject(qzfeed.get(), 0) == WAIT_TIMEOUT && GetTickCount64() < end) {
        const qz::ComPtr<IMFSample> sample = ReadOne(reader.get());
        if (!sample) break;
        const std::vector<uint8_t> bytes = SampleBytes(sample.get());
        ++samples;
        int match = 0;
        for (int k = 1; k <= kFrames && match == 0; ++k) {
            if (bytes == expected[size_t(k - 1)]) match = k;
        }
        if (match != 0) {
            shown.insert(match);
        } else if (std::all_of(bytes.begin(), bytes.begin() + kWidth * kHeight,
                               [](uint8_t y) { return y == 16; })) {
            ++black;
        } else {
            ++wrong;
        }
    }
    writer.join();
    EXPECT_EQ(ExitCodeOf(qzfeed), 0u);
    EXPECT_EQ(relay.Stop(), 0u);
    ASSERT_TRUE(SUCCEEDED(control->Stop()));

    std::set<int> cameraSaw;
    for (const Received& r : sink->Records()) {
        // A DIB's bytes are blue, green, red: stored row 0's colour is (k, 255 - k, 64).
        if (r.firstBytes[0] == 64 && r.firstBytes[1] + r.firstBytes[2] == 255 &&
            r.firstBytes[2] >= 1 && r.firstBytes[2] <= kFrames) {
            cameraSaw.insert(r.firstBytes[2]);
        }
    }
    std::printf(
        "source reader: %d samples, %zu of %d frames pixel-exact, %d black, %d other; "
        "DirectShow camera: %zu samples, %zu of %d frames\n",
        samples, shown.size(), kFrames, black, wrong, sink->Records().size(), cameraSaw.size(),
        kFrames);
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(shown.size(), size_t(kFrames) / 2);  // the reader pulls at 30 a second
    EXPECT_EQ(cameraSaw.size(), size_t(kFrames)) << "the DirectShow camera lost frames";

    reader.reset();
    source->Shutdown();
    source.reset();
    control.reset();
    graph.reset();
    camera.reset();
    sink->Release();
    EXPECT_EQ(Dll().UnregisterFromAThreadOfItsOwn(), S_OK);
}

}  // namespace
}  // namespace qz_test
