// qzcam relay as a process of its own under Wine, between the channel (written here with the
// writers' own code, or by the test writer) and the mirror (read here with the media source's
// feed, MirrorFeed). Needs qzcam.exe's path compiled in and qz_test_writer.exe's path as the
// last argument.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "channel/event_receiver.h"
#include "channel/frame_layout.h"
#include "mirror/mirror_feed.h"
#include "mirror/mirror_layout.h"
#include "tests/qzcam/processes.h"
#include "tests/support/owners.h"
#include "tests/support/test_writer.h"
#include "tools/test_writer/pattern.h"
#include "tools/test_writer/writer_channel.h"

#define QZ_WIDEN2(x) L##x
#define QZ_WIDEN(x) QZ_WIDEN2(x)

namespace {

using qz_test::Eventually;
using qz_test::Handle;

constexpr wchar_t kQzcam[] = QZ_WIDEN(QZ_QZCAM_EXE);
constexpr wchar_t kQzfeed[] = QZ_WIDEN(QZ_QZFEED_EXE);
constexpr wchar_t kCounterKey[] = L"software\\VANTORIX\\OrvenakJimaku";
constexpr wchar_t kCounterValue[] = L"CameraStartup";
constexpr DWORD kCounterStart = 5;
constexpr DWORD kBoundMs = qz_test::kProcessBoundMs;
constexpr int64_t kInterval = 333333;  // 30 frames per second

DWORD Counter() {
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, kCounterKey, kCounterValue, RRF_RT_REG_DWORD, nullptr,
                     &value, &bytes) != ERROR_SUCCESS) {
        return DWORD(-1);
    }
    return value;
}

void SetCounter(DWORD value) {
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, kCounterKey), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(kCounterValue, REG_DWORD, &value, sizeof(value)), ERROR_SUCCESS);
}

// The media source's side: the feed, read as a stream worker reads it.
struct Source {
    qz::mirror::MirrorFeed feed{qz::mirror::kMirrorName};
    qz::FeedFrame frame;
    bool Read() { return feed.Read(&frame); }
    // Reads until a frame with `stamp` shows.
    bool Shows(int64_t stamp) {
        return Eventually([&] { return Read() && frame.header.stamp == stamp; });
    }
};

bool IsPattern(const qz::FeedFrame& frame, int32_t width, int32_t height, uint32_t seed) {
    if (frame.header.width != width || frame.header.height != height) return false;
    if (frame.pixelBytes != uint32_t(width) * uint32_t(height) * 3u) return false;
    for (uint32_t y = 0; y < uint32_t(height); ++y) {
        for (uint32_t x = 0; x < uint32_t(width); ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                if (frame.pixels[(y * uint32_t(width) + x) * 3 + c] !=
                    qz::PatternByte(x, y, c, seed)) {
                    return false;
                }
            }
        }
    }
    return true;
}

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override { SetCounter(kCounterStart); }
};

// Frames reach the mirror pixel-exact only while a stream runs; the relay counts as one camera
// meanwhile; it neither re-initialises the companion's section nor takes the writer's signals.
TEST_F(RelayTest, ForwardsPixelExactWhileWatchedAndIsIdleOtherwise) {
    qz::WriterChannel companion;
    ASSERT_HRESULT_SUCCEEDED(companion.Open());
    Handle event(CreateEventW(nullptr, FALSE, FALSE, qz::kEventName));
    ASSERT_HRESULT_SUCCEEDED(companion.WritePattern(640, 480, 1000, 3));
    companion.Signal();

    Source source;
    EXPECT_FALSE(source.Read());  // nobody watches yet
    qz_test::RelayProcess relay(kQzcam);
    Sleep(1500);  // the relay has looked at the mirror several times meanwhile
    EXPECT_FALSE(source.Read()) << "the relay wrote a frame while nobody watched";
    EXPECT_EQ(Counter(), kCounterStart);

    source.feed.SetWatching(true, kInterval);
    ASSERT_TRUE(source.Shows(1000));
    EXPECT_TRUE(IsPattern(source.frame, 640, 480, 3));
    EXPECT_EQ(Counter(), kCounterStart + 1);

    // The companion's frame is still in its section, and its signal still pending.
    const auto* section = reinterpret_cast<const qz::FrameSection*>(companion.View());
    EXPECT_EQ(section->length, qz::kFrameHeaderBytes + 640u * 480u * 3u);
    EXPECT_EQ(section->header.stamp, 1000);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);

    // A new frame follows by its stamp alone, signalled or not.
    ASSERT_HRESULT_SUCCEEDED(companion.WritePattern(320, 240, 1033, 4));
    ASSERT_TRUE(source.Shows(1033));
    EXPECT_TRUE(IsPattern(source.frame, 320, 240, 4));

    // The stream ends: the relay goes idle, lowers the counter and leaves the mirror black.
    source.feed.SetWatching(false, 0);
    EXPECT_TRUE(Eventually([&] { return Counter() == kCounterStart; }));
    EXPECT_TRUE(Eventually([&] { return !source.Read(); }));
    EXPECT_TRUE(relay.Running());
    EXPECT_EQ(relay.Stop(), 0u);
    EXPECT_EQ(Counter(), kCounterStart);
}

// A camera of the session reading the same channel beside the relay gets every signal.
TEST_F(RelayTest, CameraBesideTheRelayLosesNoFrame) {
    qz::WriterChannel companion;
    ASSERT_HRESULT_SUCCEEDED(companion.Open());
    std::unique_ptr<EventReceiver> camera(new EventReceiver());
    ASSERT_HRESULT_SUCCEEDED(camera->OpenChannel());
    Source source;
    source.feed.SetWatching(true, kInterval);
    EXPECT_FALSE(source.Read());
    qz_test::RelayProcess relay(kQzcam);

    constexpr int kFrames = 20;
    int seen = 0;
    for (int n = 1; n <= kFrames; ++n) {
        const int64_t stamp = 5000 + n;
        ASSERT_HRESULT_SUCCEEDED(companion.WritePattern(64, 48, stamp, uint32_t(n)));
        companion.Signal();
        // The relay has forwarded it before the camera looks: the signal must still be there.
        ASSERT_TRUE(source.Shows(stamp)) << "frame " << n;
        qz::FrameHeader header{};
        const BYTE* pixels = nullptr;
        UINT32 bytes = 0;
        ASSERT_HRESULT_SUCCEEDED(camera->ReadFrame(&header, &pixels, &bytes, nullptr, 1000));
        if (header.stamp == stamp) ++seen;
    }
    EXPECT_EQ(seen, kFrames);
    EXPECT_EQ(relay.Stop(), 0u);
}

// No companion: black, never a hang; the companion that starts later is picked up. A companion
// that hangs with its mutex: the last frame stays, the relay goes on.
TEST_F(RelayTest, MissingOrHungCompanionGivesBlackOrTheLastFrame) {
    Source source;
    source.feed.SetWatching(true, kInterval);
    EXPECT_FALSE(source.Read());
    qz_test::RelayProcess relay(kQzcam);
    ASSERT_TRUE(Eventually([&] { return Counter() == kCounterStart + 1; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(source.Read());
        Sleep(20);
    }

    qz::WriterChannel companion;
    ASSERT_HRESULT_SUCCEEDED(companion.Open());
    ASSERT_HRESULT_SUCCEEDED(companion.WritePattern(32, 32, 42, 9));
    ASSERT_TRUE(source.Shows(42));
    EXPECT_TRUE(IsPattern(source.frame, 32, 32, 9));

    ASSERT_TRUE(companion.Lock());  // hangs, holding the mutex, with a new frame half there
    ASSERT_HRESULT_SUCCEEDED(companion.WritePattern(32, 32, 43, 10));
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(source.Read());
        EXPECT_EQ(source.frame.header.stamp, 42);
        Sleep(20);
    }
    companion.Unlock();
    ASSERT_TRUE(source.Shows(43));
    EXPECT_EQ(relay.Stop(), 0u);
    EXPECT_EQ(Counter(), kCounterStart);
}

// The companion is a real other process (the test writer) writing at its own pace.
TEST_F(RelayTest, FollowsTheTestWriterProcess) {
    Source source;
    source.feed.SetWatching(true, kInterval);
    EXPECT_FALSE(source.Read());
    qz_test::RelayProcess relay(kQzcam);
    Handle writer = qz_test::StartWriter(
        L"serve --size 160x120 --interval 20 --duration 3 --stamp 100000 --vary --seed 1");
    ASSERT_TRUE(writer);
    int64_t last = 0;
    int distinct = 0;
    ASSERT_TRUE(Eventually([&] {
        if (source.Read() && source.frame.header.stamp != last) {
            last = source.frame.header.stamp;
            // --vary: the seed grows by one per frame, from stamp 100000 on, 20 ms apart.
            const uint32_t seed = uint32_t(1 + (last - 100000) / 20);
            EXPECT_TRUE(IsPattern(source.frame, 160, 120, seed)) << "stamp " << last;
            ++distinct;
        }
        return distinct >= 20;
    }));
    EXPECT_EQ(qz_test::WaitWriter(writer, kBoundMs), 0u);
    EXPECT_EQ(relay.Stop(), 0u);
}

// qzfeed, the companion developers' feeder, as the companion: raw top-down RGB frames on its
// standard input reach the mirror stored bottom row first, every byte as qzfeed stored it.
TEST_F(RelayTest, FollowsQzfeed) {
    constexpr int32_t kWidth = 96;
    constexpr int32_t kHeight = 54;
    constexpr int kFrames = 45;  // 1.5 s at 30 frames per second
    Source source;
    source.feed.SetWatching(true, kInterval);
    EXPECT_FALSE(source.Read());
    qz_test::RelayProcess relay(kQzcam);

    Handle feed;
    const Handle qzfeed = qz_test::StartProcess(
        L"\"" + std::wstring(kQzfeed) + L"\" raw 96x54 rgb24 --rate 30 --quiet", &feed);
    ASSERT_TRUE(qzfeed);

    // Top-down rows: row y of the input is the pattern's row y.
    std::string frame(size_t(kWidth) * kHeight * 3, '\0');
    for (uint32_t y = 0; y < uint32_t(kHeight); ++y) {
        for (uint32_t x = 0; x < uint32_t(kWidth); ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                frame[(y * kWidth + x) * 3 + c] = char(qz::PatternByte(x, y, c, 11));
            }
        }
    }
    // Written from a thread of its own: the source keeps reading (and so watching) meanwhile.
    std::thread writer([&] {
        for (int n = 0; n < kFrames; ++n) {
            DWORD written = 0;
            if (!WriteFile(feed.get(), frame.data(), DWORD(frame.size()), &written, nullptr)) break;
        }
        feed.reset();  // the end of the input ends qzfeed
    });

    int64_t firstStamp = -1;
    bool laterFrame = false;
    const bool shown = Eventually([&] {
        if (!source.Read() || source.frame.header.width != kWidth) return false;
        if (firstStamp < 0) firstStamp = source.frame.header.stamp;
        laterFrame = laterFrame || source.frame.header.stamp != firstStamp;
        return laterFrame;
    });
    writer.join();
    ASSERT_TRUE(shown);
    ASSERT_EQ(source.frame.header.height, kHeight);
    ASSERT_EQ(source.frame.pixelBytes, frame.size());
    // Stored row r is the input's row kHeight - 1 - r.
    for (uint32_t r = 0; r < uint32_t(kHeight); ++r) {
        ASSERT_EQ(std::memcmp(source.frame.pixels + r * kWidth * 3,
                              frame.data() + (kHeight - 1 - r) * kWidth * 3, size_t(kWidth) * 3),
                  0)
            << "stored row " << r;
    }
    EXPECT_EQ(qz_test::ExitCodeOf(qzfeed), 0u);
    EXPECT_EQ(relay.Stop(), 0u);
}

TEST_F(RelayTest, SecondRelayInTheSessionRefusesToRun) {
    qz_test::RelayProcess first(kQzcam);
    Sleep(500);
    const Handle second = qz_test::StartProcess(L"\"" + std::wstring(kQzcam) + L"\" relay");
    EXPECT_EQ(qz_test::ExitCodeOf(second), 5u);
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(first.Stop(), 0u);
}

}  // namespace
