// The frame channel against the real kernel objects, under Wine, with the test writer as a second
// process where the other party must be another process (holding or abandoning the mutex, writing
// while the reader lives). Needs the path of qz_test_writer.exe as its first argument.
//
// Every test starts with no channel object in existence and leaves none behind: the objects have
// fixed names, so a leaked handle would show in the next test (and is checked there).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/event_receiver.h"
#include "channel/frame_layout.h"
#include "channel/frame_rules.h"
#include "tests/channel/hung_writer.h"
#include "tests/support/access_list.h"
#include "tests/support/handle_count.h"
#include "tests/support/owners.h"
#include "tests/support/test_writer.h"
#include "tools/test_writer/pattern.h"
#include "tools/test_writer/writer_channel.h"

namespace {

constexpr wchar_t kReadyName[] = L"QZChannelTest_Ready";
constexpr wchar_t kReleaseName[] = L"QZChannelTest_Release";
constexpr DWORD kProcessTimeoutMs = 30000;

using qz_test::CountHandles;
using qz_test::CountMappedViews;
using qz_test::Handle;
using qz_test::HungWriter;
using qz_test::StartWriter;
using qz_test::Stopwatch;
using qz_test::WriterPath;

struct ReaderDeleter {
    void operator()(IReceiver* r) const { r->Destroy(); }
};
using ReaderPtr = std::unique_ptr<EventReceiver, ReaderDeleter>;

ReaderPtr OpenedReader(HRESULT* hr) {
    ReaderPtr reader(new EventReceiver());
    *hr = reader->OpenChannel();
    return reader;
}

struct Frame {
    HRESULT hr = E_FAIL;
    qz::FrameHeader header{};
    const BYTE* pixels = nullptr;
    UINT32 pixelBytes = 0;
};

Frame Read(IReceiver& reader, DWORD mutexWaitMs = INFINITE, HANDLE abortEvent = nullptr) {
    Frame f;
    f.hr = reader.ReadFrame(&f.header, &f.pixels, &f.pixelBytes, abortEvent, mutexWaitMs);
    return f;
}

DWORD WaitWriter(const Handle& process) {
    return qz_test::WaitWriter(process, kProcessTimeoutMs);
}

DWORD RunWriter(const std::wstring& args) {
    return qz_test::RunWriter(args, kProcessTimeoutMs);
}

bool WaitReady(const Handle& ready) {
    return WaitForSingleObject(ready.get(), kProcessTimeoutMs) == WAIT_OBJECT_0;
}

// The sizes of the mapped views of sections in this process, by their base address, found by
// walking the address space.
std::vector<std::pair<const void*, size_t>> MappedViews() {
    std::vector<std::pair<const void*, size_t>> views;
    MEMORY_BASIC_INFORMATION info;
    for (const BYTE* at = nullptr;
         VirtualQuery(at, &info, sizeof info) == sizeof info && at + info.RegionSize > at;
         at = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize) {
        if (info.Type != MEM_MAPPED) continue;
        if (info.BaseAddress == info.AllocationBase) {
            views.emplace_back(info.AllocationBase, info.RegionSize);
        } else if (!views.empty() && views.back().first == info.AllocationBase) {
            views.back().second += info.RegionSize;
        }
    }
    return views;
}

bool MutexExists() {
    return Handle(OpenMutexW(SYNCHRONIZE, FALSE, qz::kMutexName)).get();
}
bool SectionExists() {
    return Handle(OpenFileMappingW(FILE_MAP_READ, FALSE, qz::kSectionName)).get();
}
bool EventExists() {
    return Handle(OpenEventW(SYNCHRONIZE, FALSE, qz::kEventName)).get();
}

// Whether the event is set; looking resets it, as any reader's look does.
bool TakeSignal() {
    Handle event(OpenEventW(SYNCHRONIZE, FALSE, qz::kEventName));
    return event && WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

// A read-only view of the named section, as a third party sees it.
class SectionPeek {
  public:
    SectionPeek()
        : m_mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, qz::kSectionName)),
          m_view(m_mapping ? MapViewOfFile(m_mapping.get(), FILE_MAP_READ, 0, 0, 0) : nullptr) {
        m_bytes = qz::MappedViewBytes(m_view);
    }
    ~SectionPeek() {
        if (m_view != nullptr) UnmapViewOfFile(m_view);
    }
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(m_view); }
    size_t size() const { return m_bytes; }
    template <class T>
    T At(size_t offset) const {
        T value;
        std::memcpy(&value, bytes() + offset, sizeof value);
        return value;
    }

  private:
    Handle m_mapping;
    void* m_view;
    size_t m_bytes = 0;
};

// The section holds the initial 1 x 1 frame and zeros up to `size`.
void ExpectInitialSection(const SectionPeek& s, size_t size, uint32_t capacity) {
    ASSERT_NE(s.bytes(), nullptr);
    ASSERT_GE(s.size(), size);
    EXPECT_EQ(s.At<uint32_t>(0), capacity);
    EXPECT_EQ(s.At<uint32_t>(4), 19u);
    EXPECT_EQ(s.At<int32_t>(8), 1);
    EXPECT_EQ(s.At<int32_t>(12), 1);
    EXPECT_EQ(s.At<int64_t>(16), 0);
    size_t nonZero = 0;
    for (size_t i = 24; i < size; ++i) nonZero += s.bytes()[i] != 0;
    EXPECT_EQ(nonZero, 0u);
}

void ExpectInitialFrame(const Frame& f) {
    EXPECT_EQ(f.hr, S_OK);
    EXPECT_EQ(f.header.width, 1);
    EXPECT_EQ(f.header.height, 1);
    EXPECT_EQ(f.header.stamp, 0);
    ASSERT_EQ(f.pixelBytes, 3u);
    ASSERT_NE(f.pixels, nullptr);
    EXPECT_EQ(f.pixels[0] | f.pixels[1] | f.pixels[2], 0);
}

// Counts the pixel bytes that differ from the test pattern of the given size and seed.
size_t PatternMismatches(const Frame& f, uint32_t width, uint32_t height, uint32_t seed) {
    if (f.pixels == nullptr || f.pixelBytes < width * height * 3) return SIZE_MAX;
    size_t bad = 0;
    const BYTE* p = f.pixels;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < 3; ++c) bad += *p++ != qz::PatternByte(x, y, c, seed);
        }
    }
    return bad;
}

// The system opens a few handles of its own on the first use of sections and waits (measured
// under Wine: two). One open-read-destroy round before the tests keeps them out of the counts.
class WarmUp : public ::testing::Environment {
  public:
    void SetUp() override {
        HRESULT hr = E_FAIL;
        ReaderPtr reader = OpenedReader(&hr);
        Read(*reader);
        SectionPeek peek;
        TakeSignal();
    }
};

const auto* const kWarmUp = ::testing::AddGlobalTestEnvironment(new WarmUp);

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(WriterPath().empty()) << "pass the path of qz_test_writer.exe";
        ASSERT_FALSE(MutexExists()) << "a channel object outlived the previous test";
        ASSERT_FALSE(SectionExists()) << "a channel object outlived the previous test";
        ASSERT_FALSE(EventExists()) << "a channel object outlived the previous test";
        m_handles = CountHandles();
        m_views = CountMappedViews();
    }

    // Everything the test opened is closed again.
    void ExpectNothingLeft() {
        EXPECT_EQ(CountHandles(), m_handles);
        EXPECT_EQ(CountMappedViews(), m_views);
        EXPECT_FALSE(MutexExists());
        EXPECT_FALSE(SectionExists());
        EXPECT_FALSE(EventExists());
    }

    int m_handles = 0;
    int m_views = 0;
};

TEST_F(ChannelTest, FreshOpeningCreatesAllThreeObjectsAndTheInitialFrame) {
    HRESULT hr = E_FAIL;
    {
        ReaderPtr reader = OpenedReader(&hr);
        ASSERT_EQ(hr, S_OK);
        EXPECT_TRUE(MutexExists());
        EXPECT_TRUE(EventExists());
        {
            SectionPeek section;
            EXPECT_EQ(section.size(), qz::kSectionBytes);
            ExpectInitialSection(section, qz::kSectionBytes, qz::kCapacity);
        }
        EXPECT_FALSE(TakeSignal());
        // The reader holds its handles and its one view, and nothing else.
        EXPECT_EQ(CountHandles(), m_handles + 3);
        EXPECT_EQ(CountMappedViews(), m_views + 1);

        const Frame first = Read(*reader);
        ExpectInitialFrame(first);
        EXPECT_EQ(reader->ReleaseFrame(first.pixels), S_OK);
    }
    ExpectNothingLeft();
}

TEST_F(ChannelTest, OpeningReplacesTheWritersFrameAndKeepsItsSignal) {
    qz::WriterChannel keeper;  // keeps the objects alive after the writer process ends
    ASSERT_EQ(keeper.Open(), S_OK);
    ASSERT_EQ(RunWriter(L"write --size 640x480 --seed 3 --stamp 777"), 0u);
    {
        SectionPeek before;
        ASSERT_EQ(before.At<uint32_t>(4), 921616u);
    }
    HRESULT hr = E_FAIL;
    {
        ReaderPtr reader = OpenedReader(&hr);
        ASSERT_EQ(hr, S_OK);
        SectionPeek section;
        ExpectInitialSection(section, qz::kSectionBytes, qz::kCapacity);
        // The writer's signal was pending before the opening and still is.
        EXPECT_TRUE(TakeSignal());
    }
}

TEST_F(ChannelTest, FirstReadConsumesAPendingSignal) {
    HRESULT hr = E_FAIL;
    ReaderPtr reader = OpenedReader(&hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(RunWriter(L"signal"), 0u);
    ExpectInitialFrame(Read(*reader));
    EXPECT_FALSE(TakeSignal());
}

TEST_F(ChannelTest, NullOutPointersAnswerEPointerAndLeaveTheSignal) {
    HRESULT hr = E_FAIL;
    ReaderPtr reader = OpenedReader(&hr);
    ASSERT_EQ(hr, S_OK);
    qz::FrameHeader header{};
    const BYTE* pixels = nullptr;
    UINT32 bytes = 0;
    struct Case {
        qz::FrameHeader* header;
        const BYTE** pixels;
        UINT32* bytes;
    };
    for (const Case& c : {Case{nullptr, &pixels, &bytes}, Case{&header, nullptr, &bytes},
                          Case{&header, &pixels, nullptr}, Case{nullptr, nullptr, nullptr}}) {
        ASSERT_EQ(RunWriter(L"signal"), 0u);
        EXPECT_EQ(reader->ReadFrame(c.header, c.pixels, c.bytes, nullptr, INFINITE), E_POINTER);
        EXPECT_TRUE(TakeSignal());
    }
    EXPECT_EQ(reader->ReleaseFrame(nullptr), E_POINTER);
    static const BYTE foreign[4] = {};
    EXPECT_EQ(reader->ReleaseFrame(foreign), S_OK);
}

TEST_F(ChannelTest, OpeningWaitsWhileTheWriterHoldsTheMutex) {
    Handle ready(CreateEventW(nullptr, TRUE, FALSE, kReadyName));
    Handle release(CreateEventW(nullptr, TRUE, FALSE, kReleaseName));
    qz::WriterChannel keeper;
    ASSERT_EQ(keeper.Open(), S_OK);
    ASSERT_EQ(keeper.WritePattern(8, 8, 5, 1), S_OK);
    Handle writer = StartWriter(std::wstring(L"hold 30000 --ready ") + kReadyName + L" --until " +
                                kReleaseName);
    ASSERT_TRUE(WaitReady(ready));

    HRESULT hr = E_FAIL;
    ReaderPtr reader;
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        reader = OpenedReader(&hr);
        opened = true;
    });
    // While the writer holds the mutex the opening neither ends nor resets the section.
    Sleep(300);
    EXPECT_FALSE(opened);
    {
        SectionPeek section;
        EXPECT_EQ(section.At<uint32_t>(4), 16u + 8 * 8 * 3);
    }
    SetEvent(release.get());
    opener.join();
    EXPECT_EQ(WaitWriter(writer), 0u);
    ASSERT_EQ(hr, S_OK);
    SectionPeek section;
    ExpectInitialSection(section, qz::kSectionBytes, qz::kCapacity);
}

TEST_F(ChannelTest, AbandonedMutexCountsAsTaken) {
    qz::WriterChannel keeper;  // keeps the abandoned mutex in existence
    ASSERT_EQ(keeper.Open(), S_OK);
    ASSERT_EQ(RunWriter(L"abandon --write --size 64x64"), 0u);
    HRESULT hr = E_FAIL;
    ReaderPtr reader = OpenedReader(&hr);
    ASSERT_EQ(hr, S_OK);
    {
        SectionPeek section;
        ExpectInitialSection(section, qz::kSectionBytes, qz::kCapacity);
    }
    // The opening released the mutex it inherited: it is free for the writer again.
    ASSERT_TRUE(keeper.Lock(0));
    keeper.Unlock();
    ExpectInitialFrame(Read(*reader));
}

// The same for a read's bounded wait, which also watches the stop request: the abandoned mutex
// is answered at the mutex's place in that wait.
TEST_F(ChannelTest, AbandonedMutexCountsAsTakenByABoundedRead) {
    HRESULT hr = E_FAIL;
    ReaderPtr reader = OpenedReader(&hr);
    ASSERT_EQ(hr, S_OK);
    ExpectInitialFrame(Read(*reader));
    ASSERT_EQ(RunWriter(L"abandon --write --size 64x64 --seed 4 --stamp 66"), 0u);
    Handle abort(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Frame f = Read(*reader, 100, abort.get());
    EXPECT_EQ(f.header.width, 64);
    EXPECT_EQ(f.header.stamp, 66);
    EXPECT_EQ(PatternMismatches(f, 64, 64, 4), 0u);
    // And released again.
    qz::WriterChannel writer;
    ASSERT_EQ(writer.Open(), S_OK);
    ASSERT_TRUE(writer.Lock(0));
    writer.Unlock();
}

TEST_F(ChannelTest, ReadsFollowTheWriterThroughSizes) {
    HRESULT hr = E_FAIL;
    ReaderPtr reader = OpenedReader(&hr);
    ASSERT_EQ(hr, S_OK);
    const Frame initial = Read(*reader);
    ExpectInitialFrame(initial);

    ASSERT_EQ(RunWriter(L"write --size 640x480 --seed 2 --stamp 100"), 0u);
    const Frame big = Read(*reader);
    ASSERT_EQ(big.hr, S_OK);
    EXPECT_EQ(big.header.width, 640);
    EXPECT_EQ(big.header.height, 480);
    EXPECT_EQ(big.header.stamp, 100);
    EXPECT_EQ(big.pixelBytes, 921600u);
    EXPECT_EQ(PatternMismatches(big, 640, 480, 2), 0u);

    // Same length: refreshed in place, at the same address.
    ASSERT_EQ(RunWriter(L"write --size 480x640 --seed 4 --stamp 200"), 0u);
    const Frame turned = Read(*reader);
    EXPECT_EQ(turned.pixels, big.pixels);
    EXPECT_EQ(turned.header.width, 480);
    EXPECT_EQ(turned.header.stamp, 200);
    EXPECT_EQ(PatternMismatches(turned, 480, 640, 4), 0u);

    // No signal: the held copy again, though the section changed.
    ASSERT_EQ(RunWriter(L"write --size 320x240 --seed 5 --stamp 300 --no-signal"), 0u);
    const Frame again = Read(*reader);
    EXPECT_EQ(again.pixels, turned.pixels);
    EXPECT_EQ(again.header.stamp, 200);
    EXPECT_EQ(again.pixelBytes, 921600u);
}

TEST_F(ChannelTest, ThreeFramesBetweenReadsGiveOneRefreshOfTheLast) {
    HRESULT hr = E_FAIL;
    ReaderPtr reader = OpenedReader(&hr);
    ASSERT_EQ(hr, S_OK);
    ExpectInitialFrame(Read(*reader));
    ASSERT_EQ(RunWriter(L"write --frames 3 --size 320x240 --seed 7 --stamp 5000"), 0u);
    const Frame last = Read(*reader);
    EXPECT_EQ(last.header.stamp, 5002);
    EXPECT_EQ(PatternMismatches(last, 320, 240, 7), 0u);
    EXPECT_FALSE(TakeSignal());  // the three signals were one
}

TEST_F(ChannelTest, OneSignalRefreshesOnlyTheReaderThatLooksFirst) {
    HRESULT hrA = E_FAIL, hrB = E_FAIL;
    ReaderPtr a = OpenedReader(&hrA);
    ReaderPtr b = OpenedReader(&hrB);
    ASSERT_EQ(hrA, S_OK);
    ASSERT_EQ(hrB, S_OK);
    ExpectInitialFrame(Read(*a));
    const Frame bBefore = Read(*b);
    ExpectInitialFrame(bBefore);

    ASSERT_EQ(RunWriter(L"write --size 32x16 --seed 9 --stamp 42"), 0u);
    const Frame aAfter = Read(*a);
    EXPECT_EQ(aAfter.header.width, 32);
    EXPECT_EQ(aAfter.header.stamp, 42);
    const Frame bAfter = Read(*b);
    EXPECT_EQ(bAfter.header.width, 1);
    EXPECT_EQ(bAfter.header.stamp, 0);
    EXPECT_EQ(bAfter.pixels, bBefore.pixels);
}

// Regression: ReadFrame trusted `length` and copied from beyond the section, or took the header
// from beyond its copy.
class HostileLengthTest : public ChannelTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HostileLengthTest, CountsAsNoNewFrame) {
    HRESULT hr = E_FAIL;
    ReaderPtr reader = OpenedReader(&hr);
    ASSERT_EQ(hr, S_OK);
    qz::WriterChannel writer;
    ASSERT_EQ(writer.Open(), S_OK);

    // Before any good copy: the initial frame.
    ASSERT_EQ(writer.WriteRaw(GetParam(), qz::FrameHeader{640, 480, 9}, nullptr, 0), S_OK);
    ASSERT_TRUE(writer.Signal());
    ExpectInitialFrame(Read(*reader));

    // After a good copy: that copy.
    ASSERT_EQ(writer.WritePattern(16, 8, 10, 3), S_OK);
    ASSERT_TRUE(writer.Signal());
    const Frame good = Read(*reader);
    ASSERT_EQ(good.header.stamp, 10);
    ASSERT_EQ(writer.WriteRaw(GetParam(), qz::FrameHeader{640, 480, 11}, nullptr, 0), S_OK);
    ASSERT_TRUE(writer.Signal());
    const Frame after = Read(*reader);
    EXPECT_EQ(after.hr, S_OK);
    EXPECT_EQ(after.pixels, good.pixels);
    EXPECT_EQ(after.header.stamp, 10);
    EXPECT_EQ(after.pixelBytes, 16u * 8 * 3);
    EXPECT_EQ(PatternMismatches(after, 16, 8, 3), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HostileLengthTest,
                         ::testing::Values(0u, 15u, 12000005u, 0xFFFFFFFFu));

TEST_F(ChannelTest, HostileLengthFromTheWriterProcess) {
    HRESULT hr = E_FAIL;
    ReaderPtr reader = OpenedReader(&hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(RunWriter(L"raw 4294967295 --size 3840x2160"), 0u);
    ExpectInitialFrame(Read(*reader));
}

TEST_F(ChannelTest, SmallForeignSectionIsUsedWithinItsSize) {
    // A foreign writer made the section with 100 bytes; the system maps whole pages.
    Handle foreign(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100,
                                      qz::kSectionName));
    ASSERT_TRUE(foreign);
    void* foreignView = MapViewOfFile(foreign.get(), FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(foreignView, nullptr);
    const size_t mapped = qz::MappedViewBytes(foreignView);
    ASSERT_GE(mapped, 100u);
    ASSERT_LT(mapped, qz::kSectionBytes);
    std::memset(foreignView, 0xAB, mapped);
    {
        HRESULT hr = E_FAIL;
        ReaderPtr reader = OpenedReader(&hr);
        ASSERT_EQ(hr, S_OK);
        {
            SectionPeek section;
            ASSERT_EQ(section.size(), mapped);
            // The writer is told the room that really exists.
            ExpectInitialSection(section, mapped, uint32_t(mapped - 8));
        }
        ExpectInitialFrame(Read(*reader));

        qz::WriterChannel writer;
        ASSERT_EQ(writer.Open(), S_OK);
        ASSERT_EQ(writer.ViewBytes(), mapped);
        const uint32_t fits = uint32_t(mapped - 8);
        std::vector<uint8_t> bytes(fits - 16, 0x5A);
        ASSERT_EQ(writer.WriteRaw(fits, qz::FrameHeader{1, 1, 20}, bytes.data(), bytes.size()),
                  S_OK);
        ASSERT_TRUE(writer.Signal());
        const Frame full = Read(*reader);
        EXPECT_EQ(full.header.stamp, 20);
        EXPECT_EQ(full.pixelBytes, fits - 16);
        EXPECT_EQ(full.pixels[full.pixelBytes - 1], 0x5A);

        ASSERT_EQ(writer.WriteRaw(fits + 1, qz::FrameHeader{1, 1, 21}, nullptr, 0), S_OK);
        ASSERT_TRUE(writer.Signal());
        const Frame past = Read(*reader);
        EXPECT_EQ(past.header.stamp, 20);
        EXPECT_EQ(past.pixels, full.pixels);
    }
    UnmapViewOfFile(foreignView);
}

// Regression: a writer that hung while holding the mutex hung the creation of every camera for as
// long as it held it. The opening gives up after two seconds, the camera shows black, and the
// section's re-initialisation is done by the first read that gets the mutex.
TEST_F(ChannelTest, OpeningGivesUpOnAHungWriterAndOwesTheInitialisation) {
    qz::WriterChannel keeper;
    ASSERT_EQ(keeper.Open(), S_OK);
    ASSERT_EQ(keeper.WritePattern(8, 8, 5, 1), S_OK);
    ASSERT_TRUE(keeper.Signal());
    HungWriter writer;
    ASSERT_TRUE(writer.Holding());

    HRESULT hr = E_FAIL;
    const Stopwatch opening;
    ReaderPtr reader = OpenedReader(&hr);
    const double openingMs = opening.Ms();
    std::printf("opening with the mutex held by a hung writer: %.0f ms\n", openingMs);
    ASSERT_EQ(hr, S_OK);
    EXPECT_GE(openingMs, 1900.0);   // it did wait for the writer first
    EXPECT_LT(openingMs, 10000.0);  // the writer holds it for 30 s
    {
        SectionPeek section;
        EXPECT_EQ(section.At<uint32_t>(4), 16u + 8 * 8 * 3) << "written without the mutex";
    }

    // While the writer holds on: black, at once, and the pending signal consumed.
    const Frame black = Read(*reader, 50);
    ExpectInitialFrame(black);
    EXPECT_FALSE(TakeSignal());
    ASSERT_EQ(writer.Release(), 0u);

    // The next read takes the mutex: the section gets its initial frame, then the copy.
    ExpectInitialFrame(Read(*reader, 50));
    {
        SectionPeek section;
        ExpectInitialSection(section, qz::kSectionBytes, qz::kCapacity);
    }
    ASSERT_EQ(keeper.WritePattern(32, 16, 77, 6), S_OK);
    ASSERT_TRUE(keeper.Signal());
    const Frame next = Read(*reader, 50);
    EXPECT_EQ(next.header.width, 32);
    EXPECT_EQ(next.header.stamp, 77);
    EXPECT_EQ(PatternMismatches(next, 32, 16, 6), 0u);
}

// Regression: the streaming thread waited for the writer's mutex without a limit, so a hung
// writer stopped the stream and a stop waited for the writer.
TEST_F(ChannelTest, ReadWaitsBoundedEndsOnAbortAndOwesTheRefresh) {
    HRESULT hr = E_FAIL;
    ReaderPtr reader = OpenedReader(&hr);
    ASSERT_EQ(hr, S_OK);
    const Frame first = Read(*reader);
    ExpectInitialFrame(first);
    ASSERT_EQ(RunWriter(L"write --size 16x8 --seed 3 --stamp 10"), 0u);
    HungWriter writer;
    ASSERT_TRUE(writer.Holding());

    const Stopwatch bounded;
    const Frame held = Read(*reader, 100);
    const double boundedMs = bounded.Ms();
    std::printf("read with the mutex held, 100 ms allowed: %.0f ms\n", boundedMs);
    ExpectInitialFrame(held);
    EXPECT_EQ(held.pixels, first.pixels);  // the last good copy, not a new one
    EXPECT_GE(boundedMs, 50.0);            // it did wait
    EXPECT_LT(boundedMs, 5000.0);

    Handle abort(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    const Stopwatch aborted;
    const Frame stopped = Read(*reader, INFINITE, abort.get());
    const double abortedMs = aborted.Ms();
    std::printf("read with the mutex held and the abort set: %.1f ms\n", abortedMs);
    ExpectInitialFrame(stopped);
    EXPECT_LT(abortedMs, 5000.0);  // the writer holds the mutex for 30 s

    // The signal went to the first of these reads; the refresh is still owed.
    EXPECT_FALSE(TakeSignal());
    ASSERT_EQ(writer.Release(), 0u);
    const Frame after = Read(*reader, 100);
    EXPECT_EQ(after.header.width, 16);
    EXPECT_EQ(after.header.stamp, 10);
    EXPECT_EQ(PatternMismatches(after, 16, 8, 3), 0u);
}

// Regression: a program that made the section first with 256 MB had each camera instance map all
// of it, a quarter of a 32-bit host's address space per instance.
TEST_F(ChannelTest, LargeForeignSectionIsMappedOnlyUpToOurSize) {
    Handle foreign(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 256u << 20,
                                      qz::kSectionName));
    ASSERT_TRUE(foreign);
    const auto before = MappedViews();
    {
        std::vector<ReaderPtr> readers;
        for (int i = 0; i < 4; ++i) {
            HRESULT hr = E_FAIL;
            readers.push_back(OpenedReader(&hr));
            ASSERT_EQ(hr, S_OK);
        }
        size_t total = 0;
        int added = 0;
        for (const auto& view : MappedViews()) {
            bool old = false;
            for (const auto& b : before) old = old || b.first == view.first;
            if (old) continue;
            ++added;
            total += view.second;
            EXPECT_GE(view.second, size_t(qz::kSectionBytes));
            EXPECT_LT(view.second, size_t(qz::kSectionBytes) + 65536);
        }
        std::printf("four instances on a 256 MB section map %zu bytes\n", total);
        EXPECT_EQ(added, 4);

        {
            SectionPeek section;
            ASSERT_GE(section.size(), size_t(qz::kSectionBytes));
            ExpectInitialSection(section, qz::kSectionBytes, qz::kCapacity);
        }
        ExpectInitialFrame(Read(*readers[0]));
        ASSERT_EQ(RunWriter(L"write --size 2560x1440 --seed 8 --stamp 3"), 0u);
        const Frame big = Read(*readers[1]);
        EXPECT_EQ(big.header.width, 2560);
        EXPECT_EQ(PatternMismatches(big, 2560, 1440, 8), 0u);
    }
}

// The failure paths, forced by taking a channel name first with an object of another kind.
struct SquatCase {
    const char* name;
    const wchar_t* squattedName;
    bool squatWithMutex;  // else with an event
    bool mutexObtained;   // what the failed opening got before it stopped
    bool sectionInitialised;
};

class FailedOpeningTest : public ChannelTest, public ::testing::WithParamInterface<SquatCase> {};

TEST_P(FailedOpeningTest, AnswersEUnexpectedAndDestroysCleanly) {
    const SquatCase& c = GetParam();
    {
        Handle squatter(c.squatWithMutex ? CreateMutexW(nullptr, FALSE, c.squattedName)
                                         : CreateEventW(nullptr, FALSE, FALSE, c.squattedName));
        ASSERT_TRUE(squatter);
        HRESULT hr = S_OK;
        ReaderPtr reader = OpenedReader(&hr);
        EXPECT_EQ(hr, E_UNEXPECTED);
        if (c.mutexObtained) {
            // Not left held: another party takes it at once.
            Handle mutex(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, qz::kMutexName));
            ASSERT_TRUE(mutex);
            EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), DWORD(WAIT_OBJECT_0));
            ReleaseMutex(mutex.get());
        }
        if (c.sectionInitialised) {
            SectionPeek section;
            ExpectInitialSection(section, qz::kSectionBytes, qz::kCapacity);
        }
        reader.reset();
        // The reader closed all it had: only the squatter is left.
        EXPECT_EQ(CountHandles(), m_handles + 1);
        EXPECT_EQ(CountMappedViews(), m_views);
        // The squatter is of another kind, so none of the three opens under its name either.
        EXPECT_FALSE(MutexExists());
        EXPECT_FALSE(SectionExists());
        EXPECT_FALSE(EventExists());
    }
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Squatters, FailedOpeningTest,
                         ::testing::Values(SquatCase{"Mutex", qz::kMutexName, false, false, false},
                                           SquatCase{"Section", qz::kSectionName, false, true,
                                                     false},
                                           SquatCase{"Event", qz::kEventName, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes the address space until no free range can hold the section's view, but leaves ranges of
// a few megabytes for the heap. A read-only section would not do: Wine maps it writable anyway.
class AddressSpaceHog {
  public:
    AddressSpaceHog() {
        m_ranges.reserve(4096);  // bookkeeping that needs no heap once the space is gone
        for (const size_t chunk :
             {size_t(256) << 20, size_t(64) << 20, size_t(16) << 20, size_t(8) << 20}) {
            while (void* at = VirtualAlloc(nullptr, chunk, MEM_RESERVE, PAGE_NOACCESS)) {
                m_ranges.push_back(at);
            }
        }
    }
    AddressSpaceHog(const AddressSpaceHog&) = delete;
    AddressSpaceHog& operator=(const AddressSpaceHog&) = delete;
    ~AddressSpaceHog() {
        for (void* at : m_ranges) VirtualFree(at, 0, MEM_RELEASE);
    }

  private:
    std::vector<void*> m_ranges;
};

TEST_F(ChannelTest, FailedViewClosesTheHandlesAndUnmapsNothing) {
    HRESULT hr = S_OK;
    ReaderPtr reader(new EventReceiver());
    {
        AddressSpaceHog hog;
        hr = reader->OpenChannel();
    }
    EXPECT_EQ(hr, E_UNEXPECTED);
    EXPECT_EQ(CountMappedViews(), m_views);
    // A section that cannot be mapped is let go (it may be a squatter's, which the reader must
    // not keep alive); the next attempt creates or opens it again.
    EXPECT_FALSE(SectionExists());
    // The mutex was released on the way out.
    {
        Handle mutex(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, qz::kMutexName));
        ASSERT_TRUE(mutex);
        EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), DWORD(WAIT_OBJECT_0));
        ReleaseMutex(mutex.get());
    }
    reader.reset();
    ExpectNothingLeft();
}

// Each object of the channel carries the explicit access list, whoever created it: the camera's
// opening, or the test writer (through the writers' header) as another process.
TEST_F(ChannelTest, CreatedObjectsCarryTheAccessList) {
    struct Object {
        const wchar_t* name;
        DWORD fullAccess;
    };
    const Object objects[] = {{qz::kMutexName, MUTEX_ALL_ACCESS},
                              {qz::kSectionName, SECTION_ALL_ACCESS},
                              {qz::kEventName, EVENT_ALL_ACCESS}};
    {
        HRESULT hr = E_FAIL;
        ReaderPtr reader = OpenedReader(&hr);
        ASSERT_EQ(hr, S_OK);
        for (const Object& o : objects) {
            EXPECT_EQ(qz_test::ChannelObjectAccessList(o.name),
                      qz_test::IntendedAccessList(o.fullAccess))
                << "created by the camera";
        }
    }
    {
        Handle ready(CreateEventW(nullptr, TRUE, FALSE, kReadyName));
        Handle release(CreateEventW(nullptr, TRUE, FALSE, kReleaseName));
        Handle writer = StartWriter(std::wstring(L"hold 30000 --ready ") + kReadyName +
                                    L" --until " + kReleaseName);
        ASSERT_TRUE(WaitReady(ready));
        for (const Object& o : objects) {
            EXPECT_EQ(qz_test::ChannelObjectAccessList(o.name),
                      qz_test::IntendedAccessList(o.fullAccess))
                << "created by the test writer";
        }
        SetEvent(release.get());
        EXPECT_EQ(WaitWriter(writer), 0u);
    }
    ExpectNothingLeft();
}

// A name of the channel taken by something the reader cannot use: an object of another kind, a
// section backed by a file, or an object of the right kind that keeps everyone out. Squatters keep
// the name only as long as the test holds them. kDenied: an object of the right kind whose access
// list is empty, so that nobody may open it (Wine checks the access that a creating call asks for:
// measured, ERROR_ACCESS_DENIED).
enum class Squatter { kEvent, kMutex, kSection, kFileSection, kDenied };

struct SquatRecoveryCase {
    const char* name;
    const wchar_t* squattedName;
    Squatter squatter;
};

// The squatter's object, and for a file-backed section its file with a byte pattern that the
// reader must leave as it is.
class SquatterObject {
  public:
    SquatterObject(Squatter kind, const wchar_t* name) {
        switch (kind) {
            case Squatter::kEvent:
                m_object.reset(CreateEventW(nullptr, FALSE, FALSE, name));
                break;
            case Squatter::kMutex:
                m_object.reset(CreateMutexW(nullptr, FALSE, name));
                break;
            case Squatter::kSection:
                m_object.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                  qz::kSectionBytes, name));
                break;
            case Squatter::kDenied: {
                PSECURITY_DESCRIPTOR empty = nullptr;
                if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1,
                                                                          &empty, nullptr)) {
                    return;
                }
                SECURITY_ATTRIBUTES nobody{sizeof nobody, empty, FALSE};
                if (wcscmp(name, qz::kSectionName) == 0) {
                    m_object.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, &nobody, PAGE_READWRITE,
                                                      0, qz::kSectionBytes, name));
                } else if (wcscmp(name, qz::kEventName) == 0) {
                    m_object.reset(CreateEventW(&nobody, FALSE, FALSE, name));
                } else {
                    m_object.reset(CreateMutexW(&nobody, FALSE, name));
                }
                LocalFree(empty);
                break;
            }
            case Squatter::kFileSection: {
                wchar_t dir[MAX_PATH];
                GetTempPathW(MAX_PATH, dir);
                m_path = std::wstring(dir) + L"qz_squatter_section.bin";
                m_file.reset(CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
                if (m_file.get() == INVALID_HANDLE_VALUE) {
                    static_cast<void>(m_file.release());
                    return;
                }
                const std::vector<uint8_t> pattern(qz::kSectionBytes, 0xC3);
                DWORD written = 0;
                WriteFile(m_file.get(), pattern.data(), DWORD(pattern.size()), &written, nullptr);
                m_object.reset(
                    CreateFileMappingW(m_file.get(), nullptr, PAGE_READWRITE, 0, 0, name));
                break;
            }
        }
    }
    bool Made() const { return bool(m_object); }
    // For a file-backed section: whether the file still holds only the pattern it was given.
    bool FileUntouched() const {
        if (!m_file) return true;
        void* bytes = MapViewOfFile(m_object.get(), FILE_MAP_READ, 0, 0, 0);
        if (bytes == nullptr) return false;
        bool same = true;
        for (size_t i = 0; i < qz::kSectionBytes && same; ++i) {
            same = static_cast<const uint8_t*>(bytes)[i] == 0xC3;
        }
        UnmapViewOfFile(bytes);
        return same;
    }
    void Go() {
        m_object.reset();
        m_file.reset();
    }

  private:
    Handle m_file;
    Handle m_object;
    std::wstring m_path;
};

class SquatRecoveryTest : public ChannelTest,
                          public ::testing::WithParamInterface<SquatRecoveryCase> {};

// Regression: a name taken by an object of another kind (or a section backed by a file) made every
// opening fail, and the camera with it. The reader stays usable: black while the name is taken,
// the writer's frames within about a second once the squatter is gone.
TEST_P(SquatRecoveryTest, ReaderShowsBlackThenRecoversOnceTheNameIsFree) {
    const SquatRecoveryCase& c = GetParam();
    SquatterObject squatter(c.squatter, c.squattedName);
    ASSERT_TRUE(squatter.Made());
    HRESULT hr = S_OK;
    ReaderPtr reader = OpenedReader(&hr);
    EXPECT_EQ(hr, E_UNEXPECTED);
    // A section that is not the channel's (backed by a file, or no section) is not kept mapped,
    // and a file behind it is not written.
    if (c.squattedName == qz::kSectionName) {
        EXPECT_EQ(CountMappedViews(), m_views);
    }
    for (int i = 0; i < 3; ++i) ExpectInitialFrame(Read(*reader, 50));
    EXPECT_TRUE(squatter.FileUntouched()) << "the reader wrote into someone else's file";

    // Across a retry that still finds the squatter: black again, nothing crashes.
    Sleep(1100);
    ExpectInitialFrame(Read(*reader, 50));
    EXPECT_TRUE(squatter.FileUntouched());

    squatter.Go();
    const Stopwatch sinceGone;
    Handle writer = StartWriter(L"serve --size 64x48 --seed 2 --interval 20 --duration 5");
    ASSERT_TRUE(writer);
    double recoveredMs = -1;
    while (sinceGone.Ms() < 4000) {
        const Frame f = Read(*reader, 50);
        ASSERT_EQ(f.hr, S_OK);
        if (f.header.width == 64) {
            recoveredMs = sinceGone.Ms();
            EXPECT_EQ(PatternMismatches(f, 64, 48, 2), 0u);
            break;
        }
        Sleep(20);
    }
    std::printf("%s: the writer's frame shows %.0f ms after the squatter went\n", c.name,
                recoveredMs);
    EXPECT_GE(recoveredMs, 0.0) << "the reader never recovered";
    // The read just before the squatter went made an attempt; the next comes a second later
    // (a loaded machine only makes it later), so the reader does not try at every read.
    EXPECT_TRUE(recoveredMs < 0 || recoveredMs >= 500.0) << "tried again too soon";
    EXPECT_EQ(WaitWriter(writer), 0u);
    writer.reset();
    reader.reset();
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Squatters, SquatRecoveryTest,
    ::testing::Values(SquatRecoveryCase{"MutexNameEvent", qz::kMutexName, Squatter::kEvent},
                      SquatRecoveryCase{"MutexNameSection", qz::kMutexName, Squatter::kSection},
                      SquatRecoveryCase{"SectionNameEvent", qz::kSectionName, Squatter::kEvent},
                      SquatRecoveryCase{"SectionNameMutex", qz::kSectionName, Squatter::kMutex},
                      SquatRecoveryCase{"SectionNameFileSection", qz::kSectionName,
                                        Squatter::kFileSection},
                      SquatRecoveryCase{"EventNameMutex", qz::kEventName, Squatter::kMutex},
                      SquatRecoveryCase{"EventNameSection", qz::kEventName, Squatter::kSection},
                      SquatRecoveryCase{"MutexDenied", qz::kMutexName, Squatter::kDenied},
                      SquatRecoveryCase{"SectionDenied", qz::kSectionName, Squatter::kDenied},
                      SquatRecoveryCase{"EventDenied", qz::kEventName, Squatter::kDenied}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
