// The Media Foundation source with a fake feed in place of the relay's mirror (the factory hook):
// pictures against the literal mappings for each layout and several sizes, hostile frames, and
// a feed that hangs or is absent. The source's own code, linked in; driven through Wine's source
// reader and call by call.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "mf/feed_factory.h"
#include "mf/media_source.h"
#include "picture/yuv_picture.h"
#include "tests/mf/mf_support.h"

namespace qz_test {
namespace {

// What the fake hands out, set by the test. Hangs in Read while `hang` is set, until released.
class FakeFeed {
  public:
    FakeFeed() : m_release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    void Show(qz::FrameHeader header, std::vector<uint8_t> pixels, uint32_t pixelBytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_header = header;
        m_pixels = std::move(pixels);
        m_pixelBytes = pixelBytes;
        m_have = true;
    }
    void ShowNothing() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_have = false;
    }
    void HangReads() { m_hang = true; }
    void ReleaseReads() {
        m_hang = false;
        SetEvent(m_release.get());
    }

    bool Read(qz::FeedFrame* frame) {
        ++reads;
        if (m_hang) {
            ++hung;
            WaitForSingleObject(m_release.get(), INFINITE);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_have) return false;
        m_shown = m_pixels;  // stays valid until the next Read
        frame->header = m_header;
        frame->pixels = m_shown.data();
        frame->pixelBytes = m_pixelBytes;
        return true;
    }

    std::atomic<int> reads{0};
    std::atomic<int> hung{0};
    std::atomic<int> watching{0};  // SetWatching(true) minus SetWatching(false)
    std::atomic<int> alive{0};     // feeds made and not yet destroyed

  private:
    std::mutex m_mutex;
    qz::FrameHeader m_header{};
    std::vector<uint8_t> m_pixels, m_shown;
    uint32_t m_pixelBytes = 0;
    bool m_have = false;
    std::atomic<bool> m_hang{false};
    Handle m_release;
};

// The feed a source owns: forwards to the test's fake, which outlives it.
class ForwardingFeed final : public qz::IFrameFeed {
  public:
    explicit ForwardingFeed(FakeFeed* fake) : m_fake(fake) { ++m_fake->alive; }
    ~ForwardingFeed() override { --m_fake->alive; }
    void SetWatching(bool watching, int64_t) noexcept override {
        m_fake->watching += watching ? 1 : -1;
    }
    bool Read(qz::FeedFrame* frame) noexcept override { return m_fake->Read(frame); }

  private:
    FakeFeed* m_fake;
};

std::unique_ptr<qz::IFrameFeed> MakeForwardingFeed(void* context) {
    return std::make_unique<ForwardingFeed>(static_cast<FakeFeed*>(context));
}

std::unique_ptr<qz::IFrameFeed> MakeNoFeed(void*) {
    return nullptr;
}

std::vector<uint8_t> Pattern(int32_t w, int32_t h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 131 + i / 7);
    return px;
}

// The literal mapping of a frame (or black) at the format's default stride.
std::vector<uint8_t> Expected(const qz::VideoFormat& f, const qz::FrameHeader* header,
                              const std::vector<uint8_t>* pixels) {
    std::vector<uint8_t> out(qz::PictureBytes(f));
    const uint32_t stride = qz::DefaultStride(f);
    const qz::Nv12Picture nv12{out.data(), stride,  out.data() + size_t(stride) * f.height,
                               stride,     f.width, f.height};
    const qz::Yuy2Picture yuy2{out.data(), stride, f.width, f.height};
    const bool isNv12 = f.layout == qz::PixelLayout::kNv12;
    if (header == nullptr) {
        if (isNv12) {
            qz::FillBlack(nv12);
        } else {
            qz::FillBlack(yuy2);
        }
        return out;
    }
    qz::Letterbox box{};
    EXPECT_EQ(qz::ComputeLetterbox(f.width, f.height, header->width, header->height, &box.scale,
                                   &box.xOffset, &box.yOffset),
              qz::Status::kOk);
    const qz::SourcePicture src{pixels->data(), uint32_t(pixels->size()), header->width,
                                header->height};
    if (isNv12) {
        qz::MapNv12Literal(box, src, nv12);
    } else {
        qz::MapYuy2Literal(box, src, yuy2);
    }
    return out;
}

class SourceFeed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(m_com.hr()));
        ASSERT_EQ(m_mf.hr(), S_OK);
        qz::SetFrameFeedFactory(MakeForwardingFeed, &m_fake);
    }
    void TearDown() override {
        m_fake.ReleaseReads();
        // A worker that a hung read kept must leave and let its feed go.
        const ULONGLONG end = GetTickCount64() + 5000;
        while (m_fake.alive.load() != 0 && GetTickCount64() < end) Sleep(5);
        EXPECT_EQ(m_fake.alive.load(), 0) << "a feed outlived its source";
        qz::SetFrameFeedFactory(nullptr, nullptr);
    }

    static qz::ComPtr<IMFMediaSource> NewSource() {
        HRESULT hr = S_OK;
        CUnknown* created = qz::MediaSource::CreateInstance(nullptr, &hr);
        EXPECT_EQ(hr, S_OK);
        qz::ComPtr<IMFMediaSource> source;
        if (created == nullptr) return source;
        created->NonDelegatingAddRef();
        created->NonDelegatingQueryInterface(IID_IMFMediaSource, source.put_void());
        created->NonDelegatingRelease();
        return source;
    }

    // A started source whose worker is inside a Read that does not return.
    void StartWithAHungRead(qz::ComPtr<IMFMediaSource>* source,
                            qz::ComPtr<IMFMediaStream>* stream) {
        m_fake.HangReads();
        *source = NewSource();
        ASSERT_TRUE(*source);
        *stream = StartStream(source->get());
        ASSERT_TRUE(*stream);
        ASSERT_EQ((*stream)->RequestSample(nullptr), S_OK);
        const ULONGLONG until = GetTickCount64() + 2000;
        while (m_fake.hung.load() == 0 && GetTickCount64() < until) Sleep(1);
        ASSERT_EQ(m_fake.hung.load(), 1);
    }

    qz::ComApartment m_com{COINIT_MULTITHREADED};
    MfScope m_mf;
    FakeFeed m_fake;
};

// The index of the offered format.
DWORD IndexOf(qz::PixelLayout layout, int32_t w, int32_t h) {
    return DWORD(qz::FindVideoFormat(qz::FourCc(layout), w, h, 30, 1));
}

TEST_F(SourceFeed, PicturesMatchTheLiteralMappingForEachLayoutAndSize) {
    struct Frame {
        int32_t w, h;
    };
    const Frame frames[] = {{1280, 720}, {700, 301}};
    const std::pair<int32_t, int32_t> sizes[] = {
        {640, 480}, {1280, 720}, {1980, 1080}, {1920, 1080}};
    const ULONGLONG begin = GetTickCount64();
    for (qz::PixelLayout layout : {qz::PixelLayout::kNv12, qz::PixelLayout::kYuy2}) {
        for (const auto& [w, h] : sizes) {
            const Frame fr = frames[(w + int(layout)) % 2];
            SCOPED_TRACE(testing::Message()
                         << (layout == qz::PixelLayout::kNv12 ? "NV12 " : "YUY2 ") << w << "x" << h
                         << " from " << fr.w << "x" << fr.h);
            const qz::FrameHeader header{fr.w, fr.h, 5};
            std::vector<uint8_t> px = Pattern(fr.w, fr.h);
            m_fake.Show(header, px, uint32_t(px.size()));
            qz::ComPtr<IMFMediaSource> source = NewSource();
            ASSERT_TRUE(source);
            qz::ComPtr<IMFSourceReader> reader = ReaderAt(source.get(), IndexOf(layout, w, h));
            ASSERT_TRUE(reader);
            qz::ComPtr<IMFSample> sample = ReadOne(reader.get());
            ASSERT_TRUE(sample);
            const qz::VideoFormat f{layout, w, h, 30};
            const std::vector<uint8_t> expected = Expected(f, &header, &px);
            const std::vector<uint8_t> got = SampleBytes(sample.get());
            ASSERT_EQ(got.size(), expected.size());
            size_t differing = 0;
            for (size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i];
            EXPECT_EQ(differing, 0u);
            // The buffer the sample came in.
            qz::ComPtr<IMFMediaBuffer> buffer;
            ASSERT_EQ(sample->GetBufferByIndex(0, buffer.put()), S_OK);
            qz::ComPtr<IMF2DBuffer> planes;
            if (w == 640 && layout == qz::PixelLayout::kNv12) {
                std::printf("[ figures  ] sample buffers: %s\n",
                            SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, planes.put_void()))
                                ? "2D (MFCreate2DMediaBuffer)"
                                : "aligned memory");
            }
        }
    }
    std::printf("[ figures  ] pixel checks took %llu ms\n",
                static_cast<unsigned long long>(GetTickCount64() - begin));
    EXPECT_GT(m_fake.reads.load(), 0);
}

TEST_F(SourceFeed, FramesTheCameraCannotShowAreBlackAndTheNextGoodOneShows) {
    std::vector<uint8_t> px = Pattern(64, 48);
    struct Case {
        const char* name;
        qz::FrameHeader header;
        uint32_t pixelBytes;
    };
    const Case cases[] = {
        {"broken header", {-1, 48, 1}, uint32_t(px.size())},
        {"too few pixel bytes", {64, 48, 1}, uint32_t(px.size() - 1)},
        {"scale check fails", {0x7FFFFFFF, 1, 1}, uint32_t(px.size())},
    };
    const qz::VideoFormat f{qz::PixelLayout::kNv12, 640, 480, 30};
    const std::vector<uint8_t> black = Expected(f, nullptr, nullptr);
    qz::ComPtr<IMFMediaSource> source = NewSource();
    ASSERT_TRUE(source);
    qz::ComPtr<IMFSourceReader> reader = ReaderAt(source.get(), IndexOf(f.layout, 640, 480));
    ASSERT_TRUE(reader);
    const qz::FrameHeader good{64, 48, 9};
    const std::vector<uint8_t> picture = Expected(f, &good, &px);
    // The reader may hold a sample made before the frame changed: the one after it tells.
    const auto secondSample = [&] {
        ReadOne(reader.get());
        qz::ComPtr<IMFSample> sample = ReadOne(reader.get());
        return sample ? SampleBytes(sample.get()) : std::vector<uint8_t>();
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = px;
        bytes.resize(c.pixelBytes);
        m_fake.Show(c.header, bytes, c.pixelBytes);
        EXPECT_TRUE(secondSample() == black) << c.name;
        m_fake.Show(good, px, uint32_t(px.size()));
        EXPECT_TRUE(secondSample() == picture) << "after " << c.name;
    }
    m_fake.ShowNothing();
    EXPECT_TRUE(secondSample() == black) << "no frame";
}

TEST_F(SourceFeed, NoFeedAtAllGivesBlack) {
    qz::SetFrameFeedFactory(MakeNoFeed, nullptr);
    qz::ComPtr<IMFMediaSource> source = NewSource();
    ASSERT_TRUE(source);
    qz::ComPtr<IMFSourceReader> reader =
        ReaderAt(source.get(), IndexOf(qz::PixelLayout::kYuy2, 640, 480));
    ASSERT_TRUE(reader);
    qz::ComPtr<IMFSample> sample = ReadOne(reader.get());
    ASSERT_TRUE(sample);
    EXPECT_TRUE(SampleBytes(sample.get()) ==
                Expected({qz::PixelLayout::kYuy2, 640, 480, 30}, nullptr, nullptr));
}

TEST_F(SourceFeed, ConstructionOpensNothingAndStartTellsTheFeed) {
    qz::ComPtr<IMFMediaSource> source = NewSource();
    ASSERT_TRUE(source);
    EXPECT_EQ(m_fake.alive.load(), 0) << "a feed made before Start";
    qz::ComPtr<IMFMediaStream> stream = StartStream(source.get());
    ASSERT_TRUE(stream);
    EXPECT_EQ(m_fake.alive.load(), 1);
    ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
    ASSERT_TRUE(WaitForEvent(stream.get(), MEMediaSample, 2000));
    EXPECT_EQ(m_fake.watching.load(), 1);
    ASSERT_EQ(source->Stop(), S_OK);
    EXPECT_EQ(m_fake.watching.load(), 0);
    ASSERT_EQ(source->Shutdown(), S_OK);
    EXPECT_EQ(m_fake.alive.load(), 0);
}

// A feed whose Read never returns: Stop and Shutdown come back at once, the stream started again
// goes on (black), and the stuck worker leaves once the read returns.
TEST_F(SourceFeed, AFeedThatHangsHangsNothing) {
    qz::ComPtr<IMFMediaSource> source;
    qz::ComPtr<IMFMediaStream> stream;
    ASSERT_NO_FATAL_FAILURE(StartWithAHungRead(&source, &stream));

    LARGE_INTEGER f, t0, t1, t2;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    EXPECT_EQ(source->Stop(), S_OK);
    QueryPerformanceCounter(&t1);
    const double stopMs = double(t1.QuadPart - t0.QuadPart) * 1000 / double(f.QuadPart);

    // Started again while the old worker is still inside Read: samples still come, black.
    qz::ComPtr<IMFMediaStream> again = StartStream(source.get());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->RequestSample(nullptr), S_OK);
    EXPECT_TRUE(WaitForEvent(again.get(), MEMediaSample, 2000)) << "the restarted stream is stuck";

    QueryPerformanceCounter(&t1);
    EXPECT_EQ(source->Shutdown(), S_OK);
    QueryPerformanceCounter(&t2);
    const double shutdownMs = double(t2.QuadPart - t1.QuadPart) * 1000 / double(f.QuadPart);
    std::printf("[ figures  ] hung feed: Stop %.1f ms, Shutdown %.1f ms\n", stopMs, shutdownMs);
    // 100 ms is the goal; the bound leaves room for two loaded cores.
    EXPECT_LT(stopMs, 1000.0);
    EXPECT_LT(shutdownMs, 1000.0);
    EXPECT_EQ(m_fake.alive.load(), 1) << "the stuck worker still holds the feed";
    m_fake.ReleaseReads();  // TearDown checks the feed goes
}

TEST_F(SourceFeed, ShutdownDuringAHungSampleAndReleaseFreeEverything) {
    qz::ComPtr<IMFMediaSource> source;
    qz::ComPtr<IMFMediaStream> stream;
    ASSERT_NO_FATAL_FAILURE(StartWithAHungRead(&source, &stream));
    EXPECT_EQ(source->Shutdown(), S_OK);
    EXPECT_EQ(stream->RequestSample(nullptr), MF_E_SHUTDOWN);
    stream.reset();
    EXPECT_EQ(source.detach()->Release(), 0u);
    m_fake.ReleaseReads();
    const ULONGLONG end = GetTickCount64() + 5000;
    while (m_fake.alive.load() != 0 && GetTickCount64() < end) Sleep(5);
    EXPECT_EQ(m_fake.alive.load(), 0);
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
}

// A client may let the source go without Shutdown: the source, its stream, its worker and its
// feed all go, and the stream the client still holds answers MF_E_SHUTDOWN.
TEST_F(SourceFeed, ReleasedWithoutShutdownFreesEverything) {
    const std::vector<uint8_t> px = Pattern(8, 8);
    m_fake.Show({8, 8, 1}, px, uint32_t(px.size()));
    qz::ComPtr<IMFMediaSource> source = NewSource();
    ASSERT_TRUE(source);
    qz::ComPtr<IMFMediaStream> stream = StartStream(source.get());
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
    ASSERT_TRUE(WaitForEvent(stream.get(), MEMediaSample, 2000));
    qz::ComPtr<IMFMediaSource> unreleased;  // not even the stream's call keeps it
    EXPECT_EQ(source.detach()->Release(), 0u);
    EXPECT_EQ(stream->GetMediaSource(unreleased.put()), MF_E_SHUTDOWN);
    EXPECT_EQ(stream->RequestSample(nullptr), MF_E_SHUTDOWN);
    EXPECT_EQ(m_fake.alive.load(), 0);
    stream.reset();
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
}

TEST_F(SourceFeed, RefusesAggregation) {
    HRESULT hr = S_OK;
    IUnknown* outer = reinterpret_cast<IUnknown*>(&hr);  // never called
    EXPECT_EQ(qz::MediaSource::CreateInstance(outer, &hr), nullptr);
    EXPECT_EQ(hr, CLASS_E_NOAGGREGATION);
}

}  // namespace
}  // namespace qz_test
