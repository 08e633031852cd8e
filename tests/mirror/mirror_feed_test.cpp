// The media source's feed from the mirror against real sections under Wine: no relay, a relay
// that went quiet, and sections that someone else created with contents or sizes of their own.
// Each test uses a mirror name of its own, so no test sees another's section.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mirror/mirror_feed.h"
#include "mirror/mirror_layout.h"
#include "mirror/mirror_section.h"
#include "tests/support/owners.h"

namespace {

using namespace qz::mirror;

std::vector<uint8_t> Payload(int32_t width, int32_t height, int64_t stamp) {
    std::vector<uint8_t> payload(qz::kFrameHeaderBytes + size_t(width) * height * 3);
    const qz::FrameHeader header{width, height, stamp};
    std::memcpy(payload.data(), &header, sizeof header);
    for (size_t i = qz::kFrameHeaderBytes; i < payload.size(); ++i) payload[i] = uint8_t(i * 13);
    return payload;
}

TEST(MirrorFeed, BlackWithoutARelayAndTheMirrorIsCreated) {
    constexpr wchar_t kName[] = L"Global\\QZMirrorFeedTest_NoRelay";
    MirrorFeed feed(kName);
    feed.SetWatching(true, 333333);
    qz::FeedFrame frame;
    EXPECT_FALSE(feed.Read(&frame));
    EXPECT_EQ(frame.pixels, nullptr);

    // The feed created the mirror with our layout and said that a stream runs.
    MirrorView view;
    ASSERT_HRESULT_SUCCEEDED(OpenMirror(&view, kName));
    EXPECT_EQ(view.bytes, kMirrorBytes);
    ASSERT_TRUE(IsOurLayout(view.Base(), view.bytes));
    const WatchState watch = ReadWatch(view.Base(), GetTickCount64());
    EXPECT_TRUE(watch.watched);
    EXPECT_EQ(watch.interval, 333333);
}

TEST(MirrorFeed, FrameWhileTheRelayIsFreshThenBlackWhenItGoesQuietOrLeaves) {
    constexpr wchar_t kName[] = L"Global\\QZMirrorFeedTest_Fresh";
    MirrorFeed feed(kName);
    qz::FeedFrame frame;
    EXPECT_FALSE(feed.Read(&frame));
    MirrorView relay;
    ASSERT_HRESULT_SUCCEEDED(OpenMirror(&relay, kName));
    const std::vector<uint8_t> payload = Payload(64, 48, 1234);
    WriteSlot(relay.Base(), relay.bytes, payload.data(), uint32_t(payload.size()), GetTickCount64(),
              77);
    ASSERT_TRUE(feed.Read(&frame));
    EXPECT_EQ(frame.header.width, 64);
    EXPECT_EQ(frame.header.height, 48);
    EXPECT_EQ(frame.header.stamp, 1234);
    ASSERT_EQ(frame.pixelBytes, payload.size() - qz::kFrameHeaderBytes);
    EXPECT_EQ(std::memcmp(frame.pixels, payload.data() + qz::kFrameHeaderBytes, frame.pixelBytes),
              0);

    // A relay whose last pass is older than the limit: black, though the slot holds a frame.
    reinterpret_cast<MirrorHeader*>(relay.Base())->relayTick =
        GetTickCount64() - kRelayStaleMs - 500;
    EXPECT_FALSE(feed.Read(&frame));
    Beat(relay.Base(), GetTickCount64(), 77);
    EXPECT_TRUE(feed.Read(&frame));
    Leave(relay.Base(), relay.bytes, 77);
    EXPECT_FALSE(feed.Read(&frame));
}

TEST(MirrorFeed, SlotBeingWrittenGivesTheLastGoodCopy) {
    constexpr wchar_t kName[] = L"Global\\QZMirrorFeedTest_Torn";
    MirrorFeed feed(kName);
    qz::FeedFrame frame;
    EXPECT_FALSE(feed.Read(&frame));
    MirrorView relay;
    ASSERT_HRESULT_SUCCEEDED(OpenMirror(&relay, kName));
    auto* header = reinterpret_cast<MirrorHeader*>(relay.Base());

    // Odd from the start: nothing good was ever there, so black.
    header->sequence = 1;
    header->relayTick = GetTickCount64();
    header->length = 100;
    EXPECT_FALSE(feed.Read(&frame));

    header->sequence = 2;
    const std::vector<uint8_t> payload = Payload(8, 8, 5);
    WriteSlot(relay.Base(), relay.bytes, payload.data(), uint32_t(payload.size()), GetTickCount64(),
              77);
    ASSERT_TRUE(feed.Read(&frame));
    header->sequence |= 1u;  // the relay is (forever) in the middle of the next frame
    ASSERT_TRUE(feed.Read(&frame));
    EXPECT_EQ(frame.header.stamp, 5);
    EXPECT_EQ(frame.pixelBytes, payload.size() - qz::kFrameHeaderBytes);
}

// A section that exists under the mirror's name but is smaller than ours, with our identity
// and a length that the view cannot hold: the feed must read neither past it nor anything.
TEST(MirrorFeed, SmallerForeignSectionIsNeverReadPast) {
    constexpr wchar_t kName[] = L"Global\\QZMirrorFeedTest_Small";
    qz_test::Handle foreign(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, kName));
    ASSERT_TRUE(foreign);
    qz_test::View view(MapViewOfFile(foreign.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(view);
    auto* base = static_cast<uint8_t*>(view.get());
    ASSERT_TRUE(InitialiseMirror(base, 4096));
    auto* header = reinterpret_cast<MirrorHeader*>(base);
    header->relayTick = GetTickCount64();
    for (const uint32_t length : {kSlotCapacity, 4096u - kHeaderBytes + 1}) {
        SCOPED_TRACE(length);
        header->length = length;
        MirrorFeed feed(kName);
        qz::FeedFrame frame;
        EXPECT_FALSE(feed.Read(&frame));
    }
    // Within its real size, the same section serves.
    const std::vector<uint8_t> payload = Payload(10, 10, 9);
    WriteSlot(base, 4096, payload.data(), uint32_t(payload.size()), GetTickCount64(), 77);
    MirrorFeed feed(kName);
    qz::FeedFrame frame;
    ASSERT_TRUE(feed.Read(&frame));
    EXPECT_EQ(frame.header.stamp, 9);
}

TEST(MirrorFeed, ForeignContentsOfAnotherLayoutGiveBlack) {
    constexpr wchar_t kName[] = L"Global\\QZMirrorFeedTest_Foreign";
    qz_test::Handle foreign(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMirrorBytes, kName));
    ASSERT_TRUE(foreign);
    qz_test::View view(MapViewOfFile(foreign.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(view);
    auto* base = static_cast<uint8_t*>(view.get());
    const std::vector<uint8_t> payload = Payload(10, 10, 9);
    InitialiseMirror(base, kMirrorBytes);
    WriteSlot(base, kMirrorBytes, payload.data(), uint32_t(payload.size()), GetTickCount64(), 77);
    reinterpret_cast<MirrorHeader*>(base)->version = kVersion + 1;  // a later layout
    MirrorFeed feed(kName);
    feed.SetWatching(true, 333333);
    qz::FeedFrame frame;
    EXPECT_FALSE(feed.Read(&frame));
    // The feed did not take the foreign section over: its contents stand as they were.
    EXPECT_EQ(reinterpret_cast<MirrorHeader*>(base)->version, kVersion + 1);
    EXPECT_EQ(reinterpret_cast<MirrorHeader*>(base)->watchTick, 0u);
}

}  // namespace
