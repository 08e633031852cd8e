// The platform-free rules of the frame channel: layout, initial contents, validity and the
// reader's copy decisions. Runs natively (also under AddressSanitizer) and under Wine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "channel/frame_copy.h"
#include "channel/frame_layout.h"
#include "channel/frame_rules.h"
#include "tools/test_writer/pattern.h"

namespace {

using qz::CopyAction;
using qz::FrameHeader;

template <class T>
T ReadAt(const uint8_t* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

template <class T>
void WriteAt(uint8_t* bytes, size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

// A section of exactly `size` heap bytes, so that AddressSanitizer sees any read past it.
struct FakeSection {
    explicit FakeSection(size_t size) : size(size), bytes(new uint8_t[size]) {
        std::memset(bytes.get(), 0, size);
        qz::InitialiseSection(bytes.get(), size);
    }
    // Stores a frame as a writer would: length, header, pattern pixels.
    void Store(int32_t width, int32_t height, int64_t stamp, uint32_t seed) {
        const auto length = uint32_t(qz::FrameLength(width, height));
        ASSERT_LE(8 + length, size) << "the test's frame does not fit its section";
        WriteAt(bytes.get(), 4, length);
        WriteAt(bytes.get(), 8, FrameHeader{width, height, stamp});
        qz::FillPattern(bytes.get() + 24, uint32_t(width), uint32_t(height), seed);
    }
    void StoreLength(uint32_t length) { WriteAt(bytes.get(), 4, length); }
    uint8_t* data() const { return bytes.get(); }

    size_t size;
    std::unique_ptr<uint8_t[]> bytes;
};

TEST(SectionLayout, InitialContentsAtTheirByteOffsets) {
    std::vector<uint8_t> section(qz::kSectionBytes, 0xAB);
    ASSERT_TRUE(qz::InitialiseSection(section.data(), section.size()));
    const uint8_t* s = section.data();
    EXPECT_EQ(ReadAt<uint32_t>(s, 0), 12000000u);  // capacity
    EXPECT_EQ(ReadAt<uint32_t>(s, 4), 19u);        // length
    EXPECT_EQ(ReadAt<int32_t>(s, 8), 1);           // width
    EXPECT_EQ(ReadAt<int32_t>(s, 12), 1);          // height
    EXPECT_EQ(ReadAt<int64_t>(s, 16), 0);          // stamp
    for (size_t i = 24; i < section.size(); ++i) ASSERT_EQ(s[i], 0) << "byte " << i;
    // Little-endian on the wire, as every writer lays it out.
    EXPECT_EQ(s[0], 0x00);
    EXPECT_EQ(s[1], 0x1B);
    EXPECT_EQ(s[2], 0xB7);
    EXPECT_EQ(s[3], 0x00);

    const auto* typed = reinterpret_cast<const qz::FrameSection*>(s);
    EXPECT_EQ(typed->capacity, 12000000u);
    EXPECT_EQ(typed->length, 19u);
    EXPECT_EQ(typed->header.width, 1);
    EXPECT_EQ(typed->header.height, 1);
    EXPECT_EQ(typed->header.stamp, 0);
}

struct InitCase {
    const char* name;
    size_t buffer;  // bytes that exist (a canary of 0xAB fills them first)
    size_t given;   // the size handed to InitialiseSection
    bool initialised;
    uint32_t capacity;    // if initialised
    size_t touchedBytes;  // bytes from 0 that may change
};

class InitialiseSectionTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitialiseSectionTest, WritesOnlyWhatExists) {
    const InitCase& c = GetParam();
    std::vector<uint8_t> bytes(c.buffer, 0xAB);
    EXPECT_EQ(qz::InitialiseSection(bytes.data(), c.given), c.initialised);
    if (c.initialised) {
        EXPECT_EQ(ReadAt<uint32_t>(bytes.data(), 0), c.capacity);
        EXPECT_EQ(ReadAt<uint32_t>(bytes.data(), 4), 19u);
        EXPECT_EQ(ReadAt<int32_t>(bytes.data(), 8), 1);
        EXPECT_EQ(ReadAt<int32_t>(bytes.data(), 12), 1);
        for (size_t i = 16; i < c.touchedBytes; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    for (size_t i = c.touchedBytes; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], 0xAB) << "byte " << i << " was written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, InitialiseSectionTest,
    ::testing::Values(InitCase{"Full", qz::kSectionBytes, qz::kSectionBytes, true, 12000000,
                               qz::kSectionBytes},
                      // A larger foreign section: only our 12000012 bytes are ours to reset.
                      InitCase{"Larger", qz::kSectionBytes + 4096, qz::kSectionBytes + 4096, true,
                               12000000, qz::kSectionBytes},
                      InitCase{"OnePage", 8192, 4096, true, 4088, 4096},
                      InitCase{"JustTheInitialFrame", 64, 27, true, 19, 27},
                      InitCase{"TooSmall", 64, 26, false, 0, 0},
                      InitCase{"Empty", 64, 0, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Pages whose protection the test sets, so that a write where none is wanted faults.
class ProtectablePages {
  public:
    static constexpr size_t kPage = 4096;
    explicit ProtectablePages(size_t count) : m_bytes(count * kPage) {
#ifdef _WIN32
        m_base = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, m_bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
#else
        void* at =
            mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_base = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
#endif
    }
    ProtectablePages(const ProtectablePages&) = delete;
    ProtectablePages& operator=(const ProtectablePages&) = delete;
    ~ProtectablePages() {
        if (m_base == nullptr) return;
#ifdef _WIN32
        VirtualFree(m_base, 0, MEM_RELEASE);
#else
        munmap(m_base, m_bytes);
#endif
    }
    static bool PageSizeIsOurs() {
#ifdef _WIN32
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize == kPage;
#else
        return sysconf(_SC_PAGESIZE) == long(kPage);
#endif
    }
    uint8_t* data() const {
        return m_base;
    }
    bool ReadOnly(size_t page) {
#ifdef _WIN32
        DWORD old = 0;
        return VirtualProtect(m_base + page * kPage, kPage, PAGE_READONLY, &old) != 0;
#else
        return mprotect(m_base + page * kPage, kPage, PROT_READ) == 0;
#endif
    }

  private:
    size_t m_bytes;
    uint8_t* m_base = nullptr;
};

// The opening reads every page of the section but writes only those that hold something (and the
// first, with the header): a page of a fresh section is never given its backing store by it. The
// pages that are zero already are made read-only here, so a write to one of them ends the test.
TEST(InitialiseSection, WritesOnlyBlocksThatHoldSomething) {
    if (!ProtectablePages::PageSizeIsOurs()) GTEST_SKIP() << "pages are not 4096 bytes here";
    constexpr size_t kPages = 8;
    ProtectablePages pages(kPages);
    uint8_t* bytes = pages.data();
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 0xAB, 64);                                     // an old header
    std::memset(bytes + 3 * ProtectablePages::kPage + 100, 0x11, 8);  // old pixels on page 3
    bytes[kPages * ProtectablePages::kPage - 1] = 0x22;               // and on the last page
    for (size_t page : {1, 2, 4, 5, 6}) ASSERT_TRUE(pages.ReadOnly(page));

    ASSERT_TRUE(qz::InitialiseSection(bytes, kPages * ProtectablePages::kPage));
    EXPECT_EQ(ReadAt<uint32_t>(bytes, 4), 19u);
    EXPECT_EQ(ReadAt<int32_t>(bytes, 8), 1);
    size_t nonZero = 0;
    for (size_t i = 24; i < kPages * ProtectablePages::kPage; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
}

TEST(InitialiseSection, NullBytesAreRefused) {
    EXPECT_FALSE(qz::InitialiseSection(nullptr, 100));
}

struct ValidityCase {
    const char* name;
    int32_t width;
    int32_t height;
    uint32_t length;
    bool valid;
};

class ValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(ValidityTest, FollowsTheRule) {
    const ValidityCase& c = GetParam();
    EXPECT_EQ(qz::IsValidFrame(FrameHeader{c.width, c.height, 0}, c.length), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ValidityTest,
    ::testing::Values(ValidityCase{"Initial", 1, 1, 19, true},
                      ValidityCase{"Empty", 0, 0, 16, true},
                      ValidityCase{"Full1980x1080", 1980, 1080, 6415216, true},
                      ValidityCase{"Qhd2560x1440", 2560, 1440, 11059216, true},
                      ValidityCase{"Uhd3840x2160", 3840, 2160, 24883216, false},
                      ValidityCase{"SlackUpToCapacity", 640, 480, 12000000, true},
                      ValidityCase{"AboveCapacity", 1, 1, 12000001, false},
                      ValidityCase{"OnePixelByteShort", 640, 480, 921615, false},
                      ValidityCase{"ShorterThanHeader", 0, 0, 15, false},
                      ValidityCase{"NegativeWidth", -1, 1, 19, false},
                      ValidityCase{"NegativeHeight", 1, -480, 19, false},
                      // 32-bit products would wrap to a small number here.
                      ValidityCase{"ProductOverflows", 65536, 65536, 12000000, false},
                      ValidityCase{"Largest", INT32_MAX, INT32_MAX, 12000000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameLength, ComputesWithoutOverflow) {
    EXPECT_EQ(qz::FrameLength(1980, 1080), 6415216u);
    EXPECT_EQ(qz::FrameLength(INT32_MAX, INT32_MAX), 16u + 3u * uint64_t(INT32_MAX) * INT32_MAX);
}

struct DecisionCase {
    const char* name;
    qz::CopyFacts facts;
    CopyAction expected;
};

class CopyDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(CopyDecisionTest, Decides) {
    EXPECT_EQ(qz::DecideCopy(GetParam().facts), GetParam().expected);
}

constexpr size_t kFull = qz::kSectionBytes;

INSTANTIATE_TEST_SUITE_P(
    Reads, CopyDecisionTest,
    ::testing::Values(
        // {signalled, haveCopy, sectionLength, copyLength, viewBytes}
        DecisionCase{
            "FirstReadWithoutSignal", {false, false, 19, 0, kFull}, CopyAction::kReallocate},
        DecisionCase{"FirstReadWithSignal", {true, false, 19, 0, kFull}, CopyAction::kReallocate},
        DecisionCase{
            "NoSignalKeepsCopy", {false, true, 921616, 19, kFull}, CopyAction::kHandOutHeld},
        // Without a signal the section is not looked at, so its length does not matter.
        DecisionCase{"NoSignalIgnoresHostileLength",
                     {false, true, 0xFFFFFFFF, 19, kFull},
                     CopyAction::kHandOutHeld},
        DecisionCase{
            "SameLengthInPlace", {true, true, 921616, 921616, kFull}, CopyAction::kRefreshInPlace},
        DecisionCase{"LongerReallocates", {true, true, 921616, 19, kFull}, CopyAction::kReallocate},
        DecisionCase{
            "ShorterReallocates", {true, true, 19, 921616, kFull}, CopyAction::kReallocate},
        DecisionCase{"HeaderOnly", {true, true, 16, 19, kFull}, CopyAction::kReallocate},
        DecisionCase{"ShorterThanHeader", {true, true, 15, 19, kFull}, CopyAction::kIgnoreFrame},
        DecisionCase{"ZeroLength", {true, false, 0, 0, kFull}, CopyAction::kIgnoreFrame},
        DecisionCase{
            "WholePayloadArea", {true, true, 12000004, 19, kFull}, CopyAction::kReallocate},
        DecisionCase{
            "PastPayloadArea", {true, true, 12000005, 19, kFull}, CopyAction::kIgnoreFrame},
        DecisionCase{"Largest", {true, false, 0xFFFFFFFF, 0, kFull}, CopyAction::kIgnoreFrame},
        // A page-sized foreign section: 4088 payload bytes exist and no more.
        DecisionCase{"FillsSmallView", {true, true, 4088, 19, 4096}, CopyAction::kReallocate},
        DecisionCase{"PastSmallView", {true, true, 4089, 19, 4096}, CopyAction::kIgnoreFrame},
        DecisionCase{"NoView", {true, false, 19, 0, 0}, CopyAction::kIgnoreFrame}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts the looks at the event, the locks and the allocations of a sequence of reads, and
// can make the next allocation fail.
class ReaderTest : public ::testing::Test {
  protected:
    static uint8_t* CountingAllocate(size_t bytes) noexcept {
        ++allocations;
        lastAllocation = bytes;
        if (failNext) {
            failNext = false;
            return nullptr;
        }
        return new (std::nothrow) uint8_t[bytes];
    }

    void SetUp() override {
        allocations = 0;
        lastAllocation = 0;
        failNext = false;
    }

    // The lock as the reader sees it: held, or not obtained in time.
    struct FakeLock {
        bool held;
        bool Held() const { return held; }
    };

    // One read; `signal` is what the look at the event finds, `lockFree` whether the lock is
    // obtained.
    qz::ReadNewestResult Read(bool signal, FakeSection& section, qz::FrameView* view,
                              bool lockFree = true) {
        return qz::ReadNewest(
            [&] {
                ++looks;
                return signal;
            },
            [&] {
                ++locks;
                return FakeLock{lockFree};
            },
            section.data(), section.size, copy, copyLength, pending, *view, &CountingAllocate);
    }
    static bool Ok(qz::ReadNewestResult outcome) {
        return outcome == qz::ReadNewestResult::kRefreshed ||
               outcome == qz::ReadNewestResult::kHeldCopy;
    }

    static inline int allocations = 0;
    static inline size_t lastAllocation = 0;
    static inline bool failNext = false;
    int looks = 0;
    int locks = 0;
    std::unique_ptr<uint8_t[]> copy;
    uint32_t copyLength = 0;
    qz::PendingWork pending;
};

TEST_F(ReaderTest, FirstReadCopiesWhateverTheEventSays) {
    for (const bool signal : {false, true}) {
        SCOPED_TRACE(signal);
        copy.reset();
        copyLength = 0;
        locks = 0;
        FakeSection section(qz::kSectionBytes);
        qz::FrameView view{};
        ASSERT_TRUE(Ok(Read(signal, section, &view)));
        EXPECT_EQ(locks, 1);
        EXPECT_EQ(view.header.width, 1);
        EXPECT_EQ(view.header.height, 1);
        EXPECT_EQ(view.header.stamp, 0);
        EXPECT_EQ(view.pixelBytes, 3u);
        EXPECT_EQ(copyLength, 19u);
        EXPECT_EQ(view.pixels, copy.get() + 16);
        EXPECT_EQ(view.pixels[0] | view.pixels[1] | view.pixels[2], 0);
    }
}

TEST_F(ReaderTest, WithoutSignalHandsOutTheHeldCopyUntouched) {
    FakeSection section(qz::kSectionBytes);
    section.Store(4, 2, 40, 1);
    qz::FrameView first{}, second{};
    ASSERT_TRUE(Ok(Read(false, section, &first)));
    section.Store(8, 8, 80, 2);  // written but not signalled
    ASSERT_TRUE(Ok(Read(false, section, &second)));
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(looks, 2);
    EXPECT_EQ(allocations, 1);
    EXPECT_EQ(second.pixels, first.pixels);
    EXPECT_EQ(second.header.width, 4);
    EXPECT_EQ(second.header.stamp, 40);
    EXPECT_EQ(second.pixelBytes, 24u);
}

TEST_F(ReaderTest, SameLengthRefreshesInPlace) {
    FakeSection section(qz::kSectionBytes);
    section.Store(640, 480, 1, 1);
    qz::FrameView first{}, second{};
    ASSERT_TRUE(Ok(Read(true, section, &first)));
    section.Store(480, 640, 2, 9);  // another picture of the same byte count
    ASSERT_TRUE(Ok(Read(true, section, &second)));
    EXPECT_EQ(allocations, 1);
    EXPECT_EQ(second.pixels, first.pixels);
    EXPECT_EQ(second.header.width, 480);
    EXPECT_EQ(second.header.stamp, 2);
    EXPECT_EQ(std::memcmp(second.pixels, section.data() + 24, 921600), 0);
}

TEST_F(ReaderTest, NewLengthReallocatesToTheExactSize) {
    FakeSection section(qz::kSectionBytes);
    qz::FrameView view{};
    ASSERT_TRUE(Ok(Read(false, section, &view)));  // the initial 1 x 1 frame
    EXPECT_EQ(lastAllocation, 19u);
    for (const auto& size : {std::pair{640, 480}, std::pair{2, 1}, std::pair{2560, 1440}}) {
        section.Store(size.first, size.second, 7, 3);
        ASSERT_TRUE(Ok(Read(true, section, &view)));
        const uint32_t length = uint32_t(qz::FrameLength(size.first, size.second));
        EXPECT_EQ(lastAllocation, length);
        EXPECT_EQ(copyLength, length);
        EXPECT_EQ(view.pixelBytes, length - 16);
        EXPECT_EQ(std::memcmp(view.pixels, section.data() + 24, view.pixelBytes), 0);
    }
    EXPECT_EQ(allocations, 4);
}

// Regression: a hostile length made the copy read outside the section or the header come from
// beyond the copy. Under AddressSanitizer the section is exactly as large as it claims.
struct HostileCase {
    const char* name;
    size_t sectionBytes;
    uint32_t length;
};

class HostileLengthTest : public ReaderTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileLengthTest, WithoutACopyTheInitialFrameIsHandedOut) {
    FakeSection section(GetParam().sectionBytes);
    section.StoreLength(GetParam().length);
    qz::FrameView view{};
    ASSERT_EQ(Read(true, section, &view), qz::ReadNewestResult::kIgnored);
    EXPECT_EQ(view.header.width, 1);
    EXPECT_EQ(view.header.height, 1);
    EXPECT_EQ(view.header.stamp, 0);
    EXPECT_EQ(view.pixelBytes, 3u);
    EXPECT_EQ(view.pixels[0] | view.pixels[1] | view.pixels[2], 0);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(allocations, 0);
    // No copy yet, so the next read looks again and takes a good frame once there is one.
    section.Store(2, 2, 5, 1);
    ASSERT_TRUE(Ok(Read(false, section, &view)));
    EXPECT_EQ(view.header.width, 2);
    EXPECT_EQ(view.pixelBytes, 12u);
}

TEST_P(HostileLengthTest, TheLastGoodCopyStays) {
    FakeSection section(GetParam().sectionBytes);
    section.Store(2, 3, 33, 4);
    qz::FrameView good{}, after{};
    ASSERT_TRUE(Ok(Read(true, section, &good)));
    section.StoreLength(GetParam().length);
    ASSERT_EQ(Read(true, section, &after), qz::ReadNewestResult::kIgnored);
    EXPECT_EQ(after.pixels, good.pixels);
    EXPECT_EQ(after.pixelBytes, 18u);
    EXPECT_EQ(after.header.width, 2);
    EXPECT_EQ(after.header.stamp, 33);
    EXPECT_EQ(allocations, 1);
    // An unusable frame settles its signal: it is not looked at again at every read.
    EXPECT_EQ(Read(false, section, &after), qz::ReadNewestResult::kHeldCopy);
    EXPECT_EQ(locks, 2);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HostileLengthTest,
                         ::testing::Values(HostileCase{"Zero", qz::kSectionBytes, 0},
                                           HostileCase{"ShorterThanHeader", qz::kSectionBytes, 15},
                                           HostileCase{"PastPayloadArea", qz::kSectionBytes,
                                                       12000005},
                                           HostileCase{"Largest", qz::kSectionBytes, 0xFFFFFFFF},
                                           HostileCase{"PastSmallSection", 4096, 4089},
                                           HostileCase{"PastTinySection", 64, 57}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, LengthThatFillsASmallSectionIsCopied) {
    FakeSection section(4096);
    section.StoreLength(4088);
    qz::FrameView view{};
    ASSERT_TRUE(Ok(Read(true, section, &view)));
    EXPECT_EQ(view.pixelBytes, 4072u);
    EXPECT_EQ(copyLength, 4088u);
}

// Regression: a failed allocation freed the old copy first and ended the stream with
// E_OUTOFMEMORY; before that, it left m_copyLength at the new length with no copy.
TEST_F(ReaderTest, FailedAllocationKeepsTheLastGoodCopyAndTriesAgain) {
    FakeSection section(qz::kSectionBytes);
    section.Store(4, 2, 40, 1);
    qz::FrameView good{}, view{};
    ASSERT_TRUE(Ok(Read(true, section, &good)));
    section.Store(640, 480, 9, 2);
    failNext = true;
    EXPECT_EQ(Read(true, section, &view), qz::ReadNewestResult::kOutOfMemory);
    EXPECT_EQ(view.pixels, good.pixels);
    EXPECT_EQ(view.header.width, 4);
    EXPECT_EQ(view.header.stamp, 40);
    EXPECT_EQ(view.pixelBytes, 24u);
    EXPECT_EQ(copyLength, 24u + 16);
    // The old copy is intact.
    for (uint32_t i = 0; i < 24; ++i) {
        ASSERT_EQ(view.pixels[i], qz::PatternByte(i / 3 % 4, i / 3 / 4, i % 3, 1)) << i;
    }
    // No new signal: the refresh was owed, and this time the allocation works.
    EXPECT_EQ(Read(false, section, &view), qz::ReadNewestResult::kRefreshed);
    EXPECT_EQ(copyLength, 921616u);
    EXPECT_EQ(view.header.stamp, 9);
    EXPECT_EQ(std::memcmp(view.pixels, section.data() + 24, 921600), 0);
    EXPECT_EQ(allocations, 3);
    // Settled: the next read without a signal takes no lock.
    EXPECT_EQ(Read(false, section, &view), qz::ReadNewestResult::kHeldCopy);
    EXPECT_EQ(locks, 3);
}

TEST_F(ReaderTest, FailedFirstAllocationHandsOutTheInitialFrame) {
    FakeSection section(qz::kSectionBytes);
    section.Store(8, 8, 5, 3);
    qz::FrameView view{};
    failNext = true;
    EXPECT_EQ(Read(false, section, &view), qz::ReadNewestResult::kOutOfMemory);
    EXPECT_EQ(view.pixels, qz::kInitialPayload + 16);
    EXPECT_EQ(view.header.width, 1);
    EXPECT_EQ(view.pixelBytes, 3u);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(copyLength, 0u);
    EXPECT_EQ(Read(false, section, &view), qz::ReadNewestResult::kRefreshed);
    EXPECT_EQ(view.header.width, 8);
    EXPECT_EQ(view.header.stamp, 5);
}

// Regression: a writer that hung while holding the mutex stopped the stream for as long as it
// held it. A read that cannot get the lock hands out what it has and owes the refresh.
TEST_F(ReaderTest, BusyLockHandsOutTheHeldCopyAndOwesTheRefresh) {
    FakeSection section(qz::kSectionBytes);
    section.Store(4, 2, 40, 1);
    qz::FrameView good{}, view{};
    ASSERT_TRUE(Ok(Read(true, section, &good)));
    section.Store(8, 8, 80, 2);
    // The signal is consumed by the first look; the lock stays busy for three reads.
    EXPECT_EQ(Read(true, section, &view, false), qz::ReadNewestResult::kBusy);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_EQ(Read(false, section, &view, false), qz::ReadNewestResult::kBusy);
        }
        EXPECT_EQ(view.pixels, good.pixels);
        EXPECT_EQ(view.header.stamp, 40);
        EXPECT_EQ(view.pixelBytes, 24u);
        EXPECT_TRUE(pending.refresh);
    }
    EXPECT_EQ(Read(false, section, &view, true), qz::ReadNewestResult::kRefreshed);
    EXPECT_EQ(view.header.width, 8);
    EXPECT_EQ(view.header.stamp, 80);
    EXPECT_FALSE(pending.refresh);
    EXPECT_EQ(Read(false, section, &view), qz::ReadNewestResult::kHeldCopy);
    EXPECT_EQ(locks, 5);
    EXPECT_EQ(allocations, 2);
}

TEST_F(ReaderTest, BusyLockBeforeAnyCopyHandsOutTheInitialFrame) {
    FakeSection section(qz::kSectionBytes);
    section.Store(8, 8, 80, 2);
    qz::FrameView view{};
    for (const bool signal : {true, false}) {
        EXPECT_EQ(Read(signal, section, &view, false), qz::ReadNewestResult::kBusy);
        EXPECT_EQ(view.pixels, qz::kInitialPayload + 16);
        EXPECT_EQ(view.header.width, 1);
        EXPECT_EQ(view.header.stamp, 0);
        EXPECT_EQ(view.pixelBytes, 3u);
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(Read(false, section, &view), qz::ReadNewestResult::kRefreshed);
    EXPECT_EQ(view.header.width, 8);
}

// The opening could not take the mutex: the section keeps the writer's frame until the first read
// that gets the mutex writes the initial frame, and that read's refresh shows it.
TEST_F(ReaderTest, OwedInitialisationHappensAtTheFirstLockAndBeforeTheRefresh) {
    FakeSection section(qz::kSectionBytes);
    section.Store(640, 480, 9, 2);
    std::vector<uint8_t> before(section.data(), section.data() + section.size);
    pending.initialise = true;
    qz::FrameView view{};
    EXPECT_EQ(Read(true, section, &view, false), qz::ReadNewestResult::kBusy);
    EXPECT_EQ(view.header.width, 1);
    EXPECT_TRUE(pending.initialise);
    EXPECT_EQ(std::memcmp(before.data(), section.data(), section.size), 0) << "touched unlocked";

    EXPECT_EQ(Read(false, section, &view), qz::ReadNewestResult::kRefreshed);
    EXPECT_FALSE(pending.initialise);
    EXPECT_EQ(view.header.width, 1);
    EXPECT_EQ(view.header.height, 1);
    EXPECT_EQ(view.header.stamp, 0);
    EXPECT_EQ(copyLength, 19u);
    FakeSection initial(qz::kSectionBytes);
    EXPECT_EQ(std::memcmp(initial.data(), section.data(), section.size), 0);

    // Owed once: the writer's next frame is taken as it stands.
    section.Store(32, 16, 10, 4);
    EXPECT_EQ(Read(true, section, &view), qz::ReadNewestResult::kRefreshed);
    EXPECT_EQ(view.header.width, 32);
    EXPECT_EQ(view.header.stamp, 10);
}

// A reader whose channel is not open tries again at most once a second, counted from its last
// attempt, including across a wrap of the millisecond count.
TEST(ReopenSchedule, AtMostOneAttemptPerIntervalSinceTheLast) {
    struct Step {
        uint64_t nowMs;
        bool due;
        bool attempt;
    };
    const uint64_t wrap = UINT64_MAX - 400;
    const Step steps[] = {
        {5000, true, true},    // never tried: due at once
        {5000, false, false},  // just tried
        {5999, false, false},  // 999 ms later
        {6000, true, false},   // a whole interval: due
        {6500, true, true},    // due until tried
        {7000, false, false},  // counted from the last attempt, not from the first
        {7500, true, true},         {wrap, true, true},
        {wrap + 999, false, false},  // wraps past zero
        {wrap + 1000, true, false},
    };
    qz::ReopenSchedule schedule;
    for (const Step& s : steps) {
        EXPECT_EQ(schedule.Due(s.nowMs), s.due) << "at " << s.nowMs;
        if (s.attempt) schedule.Attempted(s.nowMs);
    }
}

TEST(FrameView, OfNoCopyIsTheInitialFrame) {
    const qz::FrameView view = qz::ViewOfCopy(nullptr, 12345);
    EXPECT_EQ(view.header.width, 1);
    EXPECT_EQ(view.header.height, 1);
    EXPECT_EQ(view.header.stamp, 0);
    EXPECT_EQ(view.pixels, qz::kInitialPayload + 16);
    EXPECT_EQ(view.pixelBytes, 3u);
}

TEST(Pattern, IsDeterministicAndTellsNeighboursApart) {
    // Fixed values: tests elsewhere compute them the same way, so the function must not drift.
    EXPECT_EQ(qz::PatternByte(0, 0, 0, 1), 199);
    EXPECT_EQ(qz::PatternByte(1, 0, 0, 1), 6);
    EXPECT_EQ(qz::PatternByte(0, 1, 0, 1), 23);
    EXPECT_EQ(qz::PatternByte(0, 0, 1, 1), 249);
    EXPECT_EQ(qz::PatternByte(1979, 1079, 2, 7), 13);
    std::vector<uint8_t> rgb(16 * 16 * 3);
    qz::FillPattern(rgb.data(), 16, 16, 5);
    int equalNeighbours = 0;
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                ASSERT_EQ(rgb[(y * 16 + x) * 3 + c], qz::PatternByte(x, y, c, 5));
            }
            if (x > 0 && std::memcmp(&rgb[(y * 16 + x) * 3], &rgb[(y * 16 + x - 1) * 3], 3) == 0) {
                ++equalNeighbours;
            }
        }
    }
    EXPECT_EQ(equalNeighbours, 0);
    EXPECT_NE(qz::PatternByte(1, 2, 0, 5), qz::PatternByte(1, 2, 0, 6));
}

}  // namespace
