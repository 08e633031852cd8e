// The pictures of the Media Foundation source as Frame Server gets it: the built QZCapture.dll,
// registered, its source created by CLSID through COM from the registry and read through Wine's
// source reader, against the literal mappings of picture/yuv_picture.h. This process also plays
// the relay: once the source's first Start made the feed create the mirror, it opens the mirror
// as the relay does and writes frames of the test pattern with the relay's write path, beating
// on a thread of its own so that its frame stays fresh.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mf/media_source_clsid.h"
#include "mf/video_formats.h"
#include "mirror/mirror_layout.h"
#include "mirror/mirror_section.h"
#include "picture/yuv_picture.h"
#include "tests/mf/mf_support.h"
#include "tests/server/camera_dll.h"
#include "tools/test_writer/pattern.h"

namespace qz_test {
namespace {

using namespace qz::mirror;

// A payload as the relay forwards it: the frame header, then the stored rows (row 0 the bottom
// of the picture) of the test pattern.
struct Frame {
    qz::FrameHeader header;
    std::vector<uint8_t> payload;

    Frame(int32_t width, int32_t height, uint32_t seed)
        : header{width, height, int64_t(seed)},
          payload(qz::kFrameHeaderBytes + size_t(width) * size_t(height) * 3) {
        std::memcpy(payload.data(), &header, sizeof header);
        qz::FillPattern(payload.data() + qz::kFrameHeaderBytes, uint32_t(width), uint32_t(height),
                        seed);
    }
    qz::SourcePicture Source() const {
        return {payload.data() + qz::kFrameHeaderBytes,
                uint32_t(payload.size() - qz::kFrameHeaderBytes), header.width, header.height};
    }
};

// The literal mapping of `frame` (black without one) in `f`, at the default stride: the bytes of
// a contiguous sample.
std::vector<uint8_t> Expected(const qz::VideoFormat& f, const Frame* frame) {
    std::vector<uint8_t> out(qz::PictureBytes(f));
    const uint32_t stride = qz::DefaultStride(f);
    const qz::Nv12Picture nv12{out.data(), stride,  out.data() + size_t(stride) * f.height,
                               stride,     f.width, f.height};
    const qz::Yuy2Picture yuy2{out.data(), stride, f.width, f.height};
    const bool isNv12 = f.layout == qz::PixelLayout::kNv12;
    if (frame == nullptr) {
        if (isNv12) {
            qz::FillBlack(nv12);
        } else {
            qz::FillBlack(yuy2);
        }
        return out;
    }
    qz::Letterbox box{};
    EXPECT_EQ(qz::ComputeLetterbox(f.width, f.height, frame->header.width, frame->header.height,
                                   &box.scale, &box.xOffset, &box.yOffset),
              qz::Status::kOk);
    const qz::Status status = isNv12 ? qz::MapNv12Literal(box, frame->Source(), nv12)
                                     : qz::MapYuy2Literal(box, frame->Source(), yuy2);
    EXPECT_EQ(status, qz::Status::kOk);
    return out;
}

// The relay's part, on one thread as the relay has it: every pass writes the newest frame the
// test posted (once, when the source says a stream is watched and the slot is ours to write) or
// beats, so the frame never turns stale; at the end it leaves, and the source turns black.
class TestRelay {
  public:
    explicit TestRelay(MirrorView* view)
        : m_view(view),
          m_pid(GetCurrentProcessId()),
          m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_thread([this] { Run(); }) {}
    ~TestRelay() {
        SetEvent(m_stop.get());
        m_thread.join();
        Leave(m_view->Base(), m_view->bytes, m_pid);
    }
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    void Post(const Frame* frame) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted = frame;
        ++m_generation;
    }
    // Whether the frame posted last is in the slot.
    bool Written() const { return m_written.load() == m_generation.load(); }

  private:
    void Run() {
        uint64_t written = 0;
        do {
            uint8_t* base = m_view->Base();
            const uint64_t now = GetTickCount64();
            std::lock_guard<std::mutex> lock(m_mutex);
            if (written != m_generation && m_posted != nullptr && ReadWatch(base, now).watched &&
                MayWrite(base, m_pid, now)) {
                WriteSlot(base, m_view->bytes, m_posted->payload.data(),
                          uint32_t(m_posted->payload.size()), now, m_pid);
                written = m_generation;
                m_written.store(written);
            } else if (written != 0) {
                Beat(base, now, m_pid);
            }
        } while (WaitForSingleObject(m_stop.get(), 20) == WAIT_TIMEOUT);
    }

    MirrorView* m_view;
    const uint32_t m_pid;
    Handle m_stop;
    std::mutex m_mutex;
    const Frame* m_posted = nullptr;
    std::atomic<uint64_t> m_generation{0};
    std::atomic<uint64_t> m_written{0};
    std::thread m_thread;  // last: starts once the rest is ready
};

// Ends the process when the test does not finish in time: a source reader that never answers
// must fail the suite quickly, not at ctest's limit.
class Watchdog {
  public:
    explicit Watchdog(DWORD ms) : m_disarm(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        m_thread = std::thread([this, ms] {
            if (WaitForSingleObject(m_disarm.get(), ms) != WAIT_OBJECT_0) {
                std::fprintf(stderr, "watchdog: the pixel checks took over %lu ms\n", ms);
                std::fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            }
        });
    }
    ~Watchdog() {
        SetEvent(m_disarm.get());
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    Handle m_disarm;
    std::thread m_thread;
};

// What a sample shows.
enum class Shown { kBlack, kFirst, kSecond, kOther };

// Each layout at each size, read at 30 frames per second through the source reader from the
// registered DLL's source: black until the relay's first frame arrives, then exactly that frame's
// literal mapping, then, once the relay writes a second frame of another size, exactly that one.
// The frames alternate between 1280 x 720 and an odd size, so each output size sees a frame
// scaled down, up or at scale 1, and an odd width and height.
TEST(SourcePixels, RegisteredSourceShowsTheRelaysFramesExactlyInEachTypeAndSize) {
    const qz::ComApartment com(COINIT_MULTITHREADED);
    ASSERT_TRUE(SUCCEEDED(com.hr()));
    const MfScope mf;
    ASSERT_EQ(mf.hr(), S_OK);
    ASSERT_TRUE(Dll().Complete()) << GetLastError();
    ASSERT_EQ(Dll().registerServer(), S_OK);
    const Watchdog watchdog(240000);

    const Frame hd(1280, 720, 11);
    const Frame odd(701, 403, 12);
    const std::pair<int32_t, int32_t> sizes[] = {
        {640, 480}, {1280, 720}, {1920, 1080}, {1980, 1080}};
    constexpr int kPerFrame = 3;      // samples that must show each frame; as many wrong end a case
    constexpr DWORD kCaseMs = 20000;  // one case's bound, on a loaded machine
    const ULONGLONG begin = GetTickCount64();
    int totalSamples = 0;
    for (const qz::PixelLayout layout : {qz::PixelLayout::kNv12, qz::PixelLayout::kYuy2}) {
        for (size_t s = 0; s < std::size(sizes); ++s) {
            const auto [w, h] = sizes[s];
            // Which frame comes first alternates, so each size is checked from both.
            const bool hdFirst = (s + size_t(layout == qz::PixelLayout::kYuy2)) % 2 == 0;
            const Frame& first = hdFirst ? hd : odd;
            const Frame& second = hdFirst ? odd : hd;
            SCOPED_TRACE(testing::Message()
                         << (layout == qz::PixelLayout::kNv12 ? "NV12 " : "YUY2 ") << w << "x" << h
                         << ", frames " << first.header.width << "x" << first.header.height
                         << " then " << second.header.width << "x" << second.header.height);
            const size_t index = qz::FindVideoFormat(qz::FourCc(layout), w, h, 30, 1);
            ASSERT_LT(index, qz::VideoFormatCount());
            const qz::VideoFormat& f = qz::VideoFormatAt(index);
            const std::vector<uint8_t> black = Expected(f, nullptr);
            const std::vector<uint8_t> expectFirst = Expected(f, &first);
            const std::vector<uint8_t> expectSecond = Expected(f, &second);
            ASSERT_NE(expectFirst, black);
            ASSERT_NE(expectFirst, expectSecond);

            qz::ComPtr<IMFMediaSource> source;
            ASSERT_EQ(CoCreateInstance(CLSID_LingavoxMediaSource, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IMFMediaSource, source.put_void()),
                      S_OK);
            qz::ComPtr<IMFSourceReader> reader = ReaderAt(source.get(), DWORD(index));
            ASSERT_TRUE(reader);
            const auto classify = [&](const std::vector<uint8_t>& bytes) {
                if (bytes == expectFirst) return Shown::kFirst;
                if (bytes == expectSecond) return Shown::kSecond;
                if (bytes == black) return Shown::kBlack;
                return Shown::kOther;
            };

            // The first sample starts the source, whose feed creates the mirror: no relay yet.
            qz::ComPtr<IMFSample> sample = ReadOne(reader.get());
            ASSERT_TRUE(sample);
            EXPECT_EQ(classify(SampleBytes(sample.get())), Shown::kBlack);
            ++totalSamples;

            MirrorView view;
            HRESULT hr = E_FAIL;
            for (const ULONGLONG until = GetTickCount64() + 2000;
                 FAILED(hr) && GetTickCount64() < until; Sleep(10)) {
                hr = OpenMirror(&view, kMirrorName);
            }
            ASSERT_HRESULT_SUCCEEDED(hr) << "the started source made no mirror";
            ASSERT_TRUE(IsOurLayout(view.Base(), view.bytes));

            const ULONGLONG caseEnd = GetTickCount64() + kCaseMs;
            int counts[4] = {};
            size_t differing = 0;  // bytes off in the first sample that matched nothing
            {
                TestRelay relay(&view);
                relay.Post(&first);
                // Black until the first frame shows, then the first frame only.
                while (counts[int(Shown::kFirst)] < kPerFrame &&
                       counts[int(Shown::kOther)] < kPerFrame && GetTickCount64() < caseEnd) {
                    sample = ReadOne(reader.get());
                    ASSERT_TRUE(sample);
                    const std::vector<uint8_t> bytes = SampleBytes(sample.get());
                    const Shown shown = classify(bytes);
                    ++counts[int(shown)];
                    ++totalSamples;
                    if (shown == Shown::kBlack && counts[int(Shown::kFirst)] > 0) {
                        ADD_FAILURE() << "black after the first frame showed";
                    }
                    if (shown == Shown::kOther && differing == 0) {
                        for (size_t i = 0; i < std::min(bytes.size(), expectFirst.size()); ++i) {
                            differing += bytes[i] != expectFirst[i];
                        }
                        differing += std::max(bytes.size(), expectFirst.size()) -
                                     std::min(bytes.size(), expectFirst.size());
                    }
                    ASSERT_NE(shown, Shown::kSecond) << "the second frame before it was written";
                }
                EXPECT_EQ(counts[int(Shown::kFirst)], kPerFrame)
                    << "the first frame did not show in time";

                // The second frame: the reader may still hold samples of the first.
                relay.Post(&second);
                while (!relay.Written() && GetTickCount64() < caseEnd) Sleep(5);
                while (counts[int(Shown::kSecond)] < kPerFrame &&
                       counts[int(Shown::kOther)] < kPerFrame && GetTickCount64() < caseEnd) {
                    sample = ReadOne(reader.get());
                    ASSERT_TRUE(sample);
                    const std::vector<uint8_t> bytes = SampleBytes(sample.get());
                    const Shown shown = classify(bytes);
                    ++counts[int(shown)];
                    ++totalSamples;
                    if (shown == Shown::kFirst && counts[int(Shown::kSecond)] > 0) {
                        ADD_FAILURE() << "the first frame again after the second showed";
                    }
                    if (shown == Shown::kOther && differing == 0) {
                        for (size_t i = 0; i < std::min(bytes.size(), expectSecond.size()); ++i) {
                            differing += bytes[i] != expectSecond[i];
                        }
                    }
                }
                EXPECT_EQ(counts[int(Shown::kSecond)], kPerFrame)
                    << "the second frame did not show in time";
            }
            EXPECT_EQ(counts[int(Shown::kOther)], 0)
                << "samples that are neither black nor a frame's mapping (" << differing
                << " bytes off in the first of them)";
            // Black only before the first frame; at most a few while the start and the relay's
            // first pass cross (the reader pulls at 30 a second).
            EXPECT_LE(counts[int(Shown::kBlack)], 30);
            std::printf("[ figures  ] %s %dx%d: %d black, %d first, %d second, %d other samples\n",
                        layout == qz::PixelLayout::kNv12 ? "NV12" : "YUY2", w, h,
                        counts[int(Shown::kBlack)] + 1, counts[int(Shown::kFirst)],
                        counts[int(Shown::kSecond)], counts[int(Shown::kOther)]);

            reader.reset();
            EXPECT_EQ(source->Shutdown(), MF_E_SHUTDOWN) << "the reader shut the source down";
        }
    }
    std::printf("[ figures  ] %d samples over 8 cases in %llu ms\n", totalSamples,
                static_cast<unsigned long long>(GetTickCount64() - begin));
    EXPECT_EQ(Dll().UnregisterFromAThreadOfItsOwn(), S_OK);
}

}  // namespace
}  // namespace qz_test
