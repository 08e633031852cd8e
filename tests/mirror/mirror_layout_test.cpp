// The mirror's rules without the platform: what the source accepts from a relay it cannot trust,
// the sequence lock between the two, and the relay's reading of the watch fields. The mirror
// buffers are exactly as large as the view they stand for, so a read past the view shows under
// AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "mirror/mirror_layout.h"

namespace {

using namespace qz::mirror;

// The time is passed in, so the tests reach a staleness limit to the exact tick without waiting.
// It has to stay above kRelayStaleMs, or the subtraction in the stale case would wrap, and a tick
// of 0 means that no relay was there.
constexpr uint64_t kNow = 5'000'000;
// The relay that owns the slot; kPid + 1 plays a second relay.
constexpr uint32_t kPid = 4242;

// A mirror view of `bytes` bytes, page-like aligned, initialised as its creator does.
struct Mirror {
    explicit Mirror(size_t size) : bytes(size), storage(new uint8_t[size + 64]) {
        // Moves up to the next multiple of 64: an address with remainder 16 advances by 48, an
        // aligned one by 0. The 64 spare bytes in the allocation make room for this.
        base = storage.get() + (64 - reinterpret_cast<uintptr_t>(storage.get()) % 64) % 64;
        // The array from new holds undefined bytes, whereas a new section starts as zeros.
        std::memset(base, 0, size);
        InitialiseMirror(base, size);
    }
    MirrorHeader* header() { return reinterpret_cast<MirrorHeader*>(base); }
    size_t bytes;
    std::unique_ptr<uint8_t[]> storage;
    // Points into storage and owns nothing.
    uint8_t* base;
};

// The payload of a width x height frame whose every pixel byte is `fill`.
std::vector<uint8_t> Payload(int32_t width, int32_t height, int64_t stamp, uint8_t fill) {
    // The fill also covers the header's bytes, which the memcpy then replaces. The cast to size_t
    // comes first so that the product is not computed in int.
    std::vector<uint8_t> payload(qz::kFrameHeaderBytes + size_t(width) * height * 3, fill);
    const qz::FrameHeader header{width, height, stamp};
    std::memcpy(payload.data(), &header, sizeof header);
    return payload;
}

// The size of the copy is the limit handed to ReadSlot and does not change, so only the first
// `copied` bytes belong to a frame.
SlotRead Read(Mirror& m, std::vector<uint8_t>& copy, uint32_t* copied, uint64_t now = kNow) {
    return ReadSlot(m.base, m.bytes, now, copy.data(), copy.size(), copied);
}

// A view of the header alone, with no slot bytes behind it, still counts as our layout.
TEST(MirrorLayout, CreatorWritesTheIdentityAndOnlyAWholeHeader) {
    Mirror m(kHeaderBytes);
    EXPECT_TRUE(IsOurLayout(m.base, m.bytes));
    EXPECT_EQ(m.header()->magic, kMagic);
    EXPECT_EQ(m.header()->version, kVersion);
    EXPECT_EQ(m.header()->headerBytes, kHeaderBytes);
    EXPECT_EQ(m.header()->capacity, kSlotCapacity);
    EXPECT_EQ(m.header()->sequence, 0u);
    EXPECT_EQ(m.header()->length, 0u);

    // One byte too small: the call must refuse before it writes anything, which the 0xAB pattern
    // shows.
    std::vector<uint8_t> small(kHeaderBytes - 1, 0xAB);
    EXPECT_FALSE(InitialiseMirror(small.data(), small.size()));
    EXPECT_EQ(small, std::vector<uint8_t>(kHeaderBytes - 1, 0xAB));
    EXPECT_FALSE(IsOurLayout(small.data(), small.size()));
}

TEST(MirrorLayout, FramesTravelPixelExactWithTheirHeader) {
    Mirror m(kHeaderBytes + 4000);
    const std::vector<uint8_t> payload = [] {
        std::vector<uint8_t> p = Payload(20, 10, 777, 0);
        // The step of 7 runs through all 256 byte values before it repeats, so a shifted or
        // swapped byte shows up.
        for (size_t i = qz::kFrameHeaderBytes; i < p.size(); ++i) p[i] = uint8_t(i * 7 + 3);
        return p;
    }();
    WriteSlot(m.base, m.bytes, payload.data(), uint32_t(payload.size()), kNow, kPid);
    // An even sequence marks a finished write; it is odd while the payload is being replaced.
    EXPECT_EQ(m.header()->sequence % 2, 0u);

    std::vector<uint8_t> copy(payload.size());
    uint32_t copied = 0;
    ASSERT_EQ(Read(m, copy, &copied), SlotRead::kFrame);
    EXPECT_EQ(copied, payload.size());
    EXPECT_EQ(copy, payload);
}

// Every slot a broken or hostile relay can leave: none is copied, none is read past.
TEST(MirrorLayout, HostileSlotsGiveNoFrame) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*spoil)(MirrorHeader*);
        SlotRead expected;
    };
    // The lengths sit just outside their limits: 15 against a 16-byte frame header, 1001 against
    // 1000 slot bytes. A wrong identity reports kBadLength too, and a dead relay reports kNoRelay
    // although the slot still holds a good frame.
    const Case cases[] = {
        {"wrong magic", [](MirrorHeader* h) { h->magic = 0x12345678; }, SlotRead::kBadLength},
        {"other version", [](MirrorHeader* h) { h->version = 2; }, SlotRead::kBadLength},
        {"other header size", [](MirrorHeader* h) { h->headerBytes = 32; }, SlotRead::kBadLength},
        {"no relay ever", [](MirrorHeader* h) { h->relayTick = 0; }, SlotRead::kNoRelay},
        {"relay stale", [](MirrorHeader* h) { h->relayTick = kNow - kRelayStaleMs - 1; },
         SlotRead::kNoRelay},
        {"relay far in the future",
         [](MirrorHeader* h) { h->relayTick = kNow + kRelayStaleMs + 1; }, SlotRead::kNoRelay},
        {"no frame", [](MirrorHeader* h) { h->length = 0; }, SlotRead::kNoFrame},
        {"length below the frame header", [](MirrorHeader* h) { h->length = 15; },
         SlotRead::kBadLength},
        {"length past the view", [](MirrorHeader* h) { h->length = 1001; }, SlotRead::kBadLength},
        {"length past the slot", [](MirrorHeader* h) { h->length = kSlotCapacity + 1; },
         SlotRead::kBadLength},
        {"length 0xFFFFFFFF", [](MirrorHeader* h) { h->length = 0xFFFFFFFFu; },
         SlotRead::kBadLength},
        {"sequence stuck odd", [](MirrorHeader* h) { h->sequence = 7; }, SlotRead::kTorn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mirror m(kHeaderBytes + 1000);  // the view ends right after 1000 slot bytes
        const std::vector<uint8_t> payload = Payload(10, 10, 5, 0x55);  // 316 bytes
        // A good frame goes in first, so the one spoiled field is the only reason for the refusal.
        WriteSlot(m.base, m.bytes, payload.data(), uint32_t(payload.size()), kNow, kPid);
        c.spoil(m.header());
        // Larger than the view's slot, so that the length 1001 is refused because of the view and
        // not for lack of room here.
        std::vector<uint8_t> copy(kHeaderBytes + 2000, 0xEE);
        // A value other than 0, so the check below proves that ReadSlot resets it on refusal.
        uint32_t copied = 99;
        EXPECT_EQ(Read(m, copy, &copied), c.expected);
        EXPECT_EQ(copied, 0u);
    }
}

TEST(MirrorLayout, SlotLongerThanTheCopyIsNotCopied) {
    Mirror m(kHeaderBytes + 1000);
    const std::vector<uint8_t> payload = Payload(10, 10, 5, 0x55);
    WriteSlot(m.base, m.bytes, payload.data(), uint32_t(payload.size()), kNow, kPid);
    // 315 bytes for a frame of 316. The result is the same as for a torn slot, and not even a part
    // is copied.
    std::vector<uint8_t> copy(payload.size() - 1, 0xEE);
    uint32_t copied = 0;
    EXPECT_EQ(Read(m, copy, &copied), SlotRead::kTorn);
    EXPECT_EQ(copy, std::vector<uint8_t>(payload.size() - 1, 0xEE));
}

TEST(MirrorLayout, RelayWritesNoFrameForALengthOutsideTheSlotOrTheView) {
    for (const uint32_t length : {0u, 15u, 1001u, kSlotCapacity + 1}) {
        SCOPED_TRACE(length);
        Mirror m(kHeaderBytes + 1000);
        // Holds more than 1001 bytes, so that length is refused for the view's sake and not for a
        // short source.
        std::vector<uint8_t> big(2000, 0x11);
        WriteSlot(m.base, m.bytes, big.data(), length, kNow, kPid);
        EXPECT_EQ(m.header()->length, 0u);
        std::vector<uint8_t> copy(2000);
        uint32_t copied = 0;
        // kNoFrame and not kNoRelay: the refused write still counts as a sign of life from the
        // relay.
        EXPECT_EQ(Read(m, copy, &copied), SlotRead::kNoFrame);
    }
}

TEST(MirrorLayout, AWriteAfterADeadWriterNeverReusesItsOddValue) {
    Mirror m(kHeaderBytes + 1000);
    // Adding just 1 would give 10, an even value that readers take for a finished slot while the
    // bytes are still changing.
    m.header()->sequence = 9;  // a relay ended between its two steps
    const std::vector<uint8_t> payload = Payload(2, 2, 1, 1);
    WriteSlot(m.base, m.bytes, payload.data(), uint32_t(payload.size()), kNow, kPid);
    EXPECT_EQ(m.header()->sequence, 12u);  // 11 while writing, 12 when done
    WriteSlot(m.base, m.bytes, payload.data(), uint32_t(payload.size()), kNow, kPid);
    EXPECT_EQ(m.header()->sequence, 14u);
}

// The sequence lock under a real race: a writer thread replaces frames of changing sizes, each
// uniformly filled with its number; every frame the reader accepts must be one whole frame.
TEST(MirrorLayout, ConcurrentReaderNeverAcceptsATornFrame) {
    // Room for the largest frame, 149 x 100: 16 + 44,700 bytes.
    constexpr size_t kSlotBytes = 200'000;
    Mirror m(kHeaderBytes + kSlotBytes);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<uint8_t> payload(kSlotBytes);
        for (uint32_t n = 1; !done.load(); ++n) {
            // Widths run from 100 to 149, so consecutive frames differ in length as well as in
            // fill, and a mix of two shows in either.
            const int32_t width = 100 + int32_t(n % 50);
            const uint32_t length = qz::kFrameHeaderBytes + uint32_t(width) * 100 * 3;
            const qz::FrameHeader header{width, 100, int64_t(n)};
            std::memcpy(payload.data(), &header, sizeof header);
            std::memset(payload.data() + qz::kFrameHeaderBytes, int(n & 0xFF),
                        length - qz::kFrameHeaderBytes);
            // Writer and reader use the same fixed time, so the relay never goes stale during the
            // race.
            WriteSlot(m.base, m.bytes, payload.data(), length, kNow, kPid);
            std::this_thread::yield();  // room for whole reads between the writes
        }
    });
    std::vector<uint8_t> copy(kSlotBytes);
    int frames = 0;
    int torn = 0;
    // Stops at 2000 whole frames, or after two million attempts if the writer gets little time.
    for (int i = 0; i < 2'000'000 && frames < 2000; ++i) {
        uint32_t copied = 0;
        const SlotRead read = Read(m, copy, &copied);
        // kNoRelay and kNoFrame can come up before the first write is through; kTorn means that a
        // write overlapped the read. A bad length is not excused and fails the assertion below.
        if (read == SlotRead::kTorn || read == SlotRead::kNoRelay || read == SlotRead::kNoFrame) {
            ++torn;
            continue;
        }
        ASSERT_EQ(read, SlotRead::kFrame);
        qz::FrameHeader header;
        std::memcpy(&header, copy.data(), sizeof header);
        // Length and width must come from the same write.
        ASSERT_EQ(copied, qz::kFrameHeaderBytes + uint32_t(header.width) * 100 * 3);
        // The writer used the low byte of its number as fill and the whole number as stamp.
        const uint8_t fill = uint8_t(header.stamp & 0xFF);
        for (uint32_t k = qz::kFrameHeaderBytes; k < copied; ++k) {
            ASSERT_EQ(copy[k], fill) << "frame " << header.stamp << " torn at byte " << k;
        }
        ++frames;
    }
    // Must precede the join, since the writer loops until it sees the flag.
    done = true;
    writer.join();
    // Without one accepted frame the checks in the loop would have proved nothing.
    EXPECT_GT(frames, 0);
    std::printf("concurrent reads: %d whole frames, %d retried out\n", frames, torn);
}

TEST(MirrorLayout, RelayReadsTheWatchFields) {
    Mirror m(kHeaderBytes);
    EXPECT_FALSE(ReadWatch(m.base, kNow).watched);  // never watched
    MarkWatching(m.base, kNow, 333333);
    // The limit itself still counts as watched; one tick more does not.
    WatchState state = ReadWatch(m.base, kNow + kWatchStaleMs);
    EXPECT_TRUE(state.watched);
    EXPECT_EQ(state.interval, 333333);
    EXPECT_FALSE(ReadWatch(m.base, kNow + kWatchStaleMs + 1).watched);  // the source went quiet
    m.header()->magic = 0;
    EXPECT_FALSE(ReadWatch(m.base, kNow).watched);  // not our layout: nothing to serve
}

// An interval in 100 ns units is divided by 10,000 and truncated, so 333333 gives 33 ms. Zero and
// negative values fall back to 66, and the rest is held between 10 and 500: 10000 is 1 ms and
// becomes 10, while INT64_MAX must be capped before it is narrowed to 32 bits.
TEST(MirrorLayout, PassIntervalFollowsTheStreamWithinBounds) {
    const struct {
        int64_t interval;
        uint32_t ms;
    } cases[] = {
        {333333, 33}, {666666, 66},   {0, 66},          {-5, 66},        {10000, 10},
        {1, 10},      {5000000, 500}, {INT64_MAX, 500}, {INT64_MIN, 66},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PassIntervalMs(c.interval), c.ms) << c.interval;
    }
}

TEST(MirrorLayout, OneRelayWritesAtATime) {
    Mirror m(kHeaderBytes + 100);
    EXPECT_TRUE(MayWrite(m.base, kPid, kNow));  // nobody owns the slot
    // A beat alone claims the slot for kPid, without any frame.
    Beat(m.base, kNow, kPid);
    EXPECT_TRUE(MayWrite(m.base, kPid, kNow));
    EXPECT_FALSE(MayWrite(m.base, kPid + 1, kNow + kRelayStaleMs));     // the owner is alive
    EXPECT_TRUE(MayWrite(m.base, kPid + 1, kNow + kRelayStaleMs + 1));  // the owner went quiet

    // Only the owner's leaving clears the slot.
    const std::vector<uint8_t> payload = Payload(2, 2, 1, 1);
    WriteSlot(m.base, m.bytes, payload.data(), uint32_t(payload.size()), kNow, kPid);
    // A relay that does not own the slot leaves without effect, so its exit cannot blank the
    // owner's picture.
    Leave(m.base, m.bytes, kPid + 1);
    EXPECT_EQ(m.header()->length, payload.size());
    Leave(m.base, m.bytes, kPid);
    EXPECT_EQ(m.header()->length, 0u);
    EXPECT_EQ(m.header()->relayTick, 0u);
    std::vector<uint8_t> copy(100);
    uint32_t copied = 0;
    // The cleared tick is reported ahead of the cleared length, hence kNoRelay and not kNoFrame.
    EXPECT_EQ(Read(m, copy, &copied), SlotRead::kNoRelay);
}

}  // namespace
