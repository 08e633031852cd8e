// The companion developers' header against real kernel objects under Wine: what it writes, what
// it refuses (leaving the section and the event as they were), a mutex held too long, a section
// that someone else made smaller, and openings that fail on a squatted name.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "include/qz_writer.h"
#include "tests/support/access_list.h"
#include "tests/support/owners.h"

namespace qz_test {
namespace {

using qz_test::Handle;

class Writer {
  public:
    Writer() { m_result = qz_writer_open(&m_w); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { qz_writer_close(&m_w); }
    QZWriter* operator->() { return &m_w; }
    QZWriter* get() { return &m_w; }
    QZResult result() const { return m_result; }

  private:
    QZWriter m_w;
    QZResult m_result;
};

QZFrameHeader HeaderIn(const uint8_t* view) {
    QZFrameHeader h;
    std::memcpy(&h, view + offsetof(QZFrameSection, header), sizeof h);
    return h;
}
uint32_t LengthIn(const uint8_t* view) {
    uint32_t n;
    std::memcpy(&n, view + offsetof(QZFrameSection, length), sizeof n);
    return n;
}

bool EventIsSet() {
    Handle event(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, QZ_EVENT_NAME));
    return event && WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;  // consumes it
}

// Takes and gives back a mutex on a thread of its own, without waiting.
struct TryTake {
    HANDLE mutex;
    DWORD wait;
    static DWORD WINAPI Run(void* p) {
        auto* self = static_cast<TryTake*>(p);
        self->wait = WaitForSingleObject(self->mutex, 0);
        if (self->wait == WAIT_OBJECT_0) ReleaseMutex(self->mutex);
        return 0;
    }
};

// Holds the mutex on a thread of its own until told to release it, or to end holding it.
struct Holder {
    Handle held{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Handle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    bool abandon = false;
    static DWORD WINAPI Run(void* p) {
        auto* h = static_cast<Holder*>(p);
        Handle mutex(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, QZ_MUTEX_NAME));
        WaitForSingleObject(mutex.get(), INFINITE);
        SetEvent(h->held.get());
        WaitForSingleObject(h->release.get(), 30000);
        if (!h->abandon) ReleaseMutex(mutex.get());
        return 0;
    }
};

TEST(WriterHeader, WritesTheFrameUnderTheMutexAndSetsTheEvent) {
    Writer w;
    ASSERT_EQ(w.result(), QZ_OK);
    EXPECT_EQ(w->view_bytes, size_t(QZ_SECTION_BYTES));
    const uint8_t pixels[2 * 3 * 3] = {1,  2,  3,  4,  5,  6,  7,  8,  9,
                                       10, 11, 12, 13, 14, 15, 16, 17, 18};
    ASSERT_EQ(qz_writer_write(w.get(), 3, 2, 123456789012LL, pixels, sizeof pixels, 100), QZ_OK);
    EXPECT_EQ(LengthIn(w->view), 16u + sizeof pixels);
    const QZFrameHeader h = HeaderIn(w->view);
    EXPECT_EQ(h.width, 3);
    EXPECT_EQ(h.height, 2);
    EXPECT_EQ(h.stamp, 123456789012LL);
    EXPECT_EQ(std::memcmp(w->view + 24, pixels, sizeof pixels), 0);
    EXPECT_TRUE(EventIsSet());
    EXPECT_EQ(w->locked, 0);
    // The mutex is free again for another thread.
    TryTake probe{w->mutex, WAIT_FAILED};
    Handle thread(CreateThread(nullptr, 0, &TryTake::Run, &probe, 0, nullptr));
    ASSERT_TRUE(thread);
    WaitForSingleObject(thread.get(), 10000);
    EXPECT_EQ(probe.wait, DWORD(WAIT_OBJECT_0));
}

TEST(WriterHeader, RefusesFramesOutsideTheRuleAndLeavesTheSectionAlone) {
    Writer w;
    ASSERT_EQ(w.result(), QZ_OK);
    std::vector<uint8_t> big(size_t(QZ_MAX_PIXELS) * 3 + 3, 0x5A);
    struct Case {
        int32_t width, height;
        size_t bytes;
        bool nullPixels;
        QZResult want;
    };
    const Case cases[] = {
        {int32_t(QZ_MAX_PIXELS), 1, big.size(), false, QZ_OK},  // the largest frame
        {int32_t(QZ_MAX_PIXELS) + 1, 1, big.size(), false, QZ_E_TOO_BIG},
        {2000, 2000, big.size(), false, QZ_E_TOO_BIG},
        {3840, 2160, big.size(), false, QZ_E_TOO_BIG},
        {INT32_MAX, INT32_MAX, big.size(), false, QZ_E_TOO_BIG},  // wraps on 32 and 64 bits
        {65536, 65536, big.size(), false, QZ_E_TOO_BIG},          // 0 modulo 2^32
        {-1, 10, big.size(), false, QZ_E_NEGATIVE_SIZE},
        {10, -1, big.size(), false, QZ_E_NEGATIVE_SIZE},
        {INT32_MIN, INT32_MIN, big.size(), false, QZ_E_NEGATIVE_SIZE},
        {4, 4, 47, false, QZ_E_PIXELS_SHORT},
        {4, 4, 0, false, QZ_E_PIXELS_SHORT},
        {4, 4, 48, true, QZ_E_ARGUMENT},
        {4, 4, 48, false, QZ_OK},
        {0, 0, 0, true, QZ_OK},  // a frame without pixels is valid
        {0, 7, 0, true, QZ_OK},
    };
    int64_t stamp = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " with " +
                     std::to_string(c.bytes) + " bytes");
        // A known frame before each case, and no pending signal.
        const uint8_t one[3] = {9, 9, 9};
        ASSERT_EQ(qz_writer_store(w.get(), 1, 1, stamp, one, 3, 100), QZ_OK);
        EventIsSet();
        const QZResult r = qz_writer_write(w.get(), c.width, c.height, stamp + 1,
                                           c.nullPixels ? nullptr : big.data(), c.bytes, 100);
        EXPECT_EQ(r, c.want) << qz_result_name(r);
        EXPECT_EQ(qz_writer_check(w.get(), c.width, c.height, c.bytes),
                  c.nullPixels && c.want == QZ_E_ARGUMENT ? QZ_OK : c.want);
        const QZFrameHeader h = HeaderIn(w->view);
        if (c.want == QZ_OK) {
            EXPECT_EQ(h.width, c.width);
            EXPECT_EQ(h.stamp, stamp + 1);
            EXPECT_EQ(LengthIn(w->view), 16u + uint32_t(c.width) * uint32_t(c.height) * 3);
            EXPECT_TRUE(EventIsSet());
        } else {
            EXPECT_EQ(h.width, 1);
            EXPECT_EQ(h.height, 1);
            EXPECT_EQ(h.stamp, stamp);
            EXPECT_EQ(LengthIn(w->view), 19u);
            EXPECT_EQ(w->view[24], 9);
            EXPECT_FALSE(EventIsSet()) << "a refused frame was signalled";
        }
        EXPECT_EQ(w->locked, 0);
        stamp += 2;
    }
}

TEST(WriterHeader, GivesUpOnAMutexHeldPastTheTimeOutAndTakesAnAbandonedOne) {
    Writer w;
    ASSERT_EQ(w.result(), QZ_OK);
    const uint8_t one[3] = {1, 2, 3};
    ASSERT_EQ(qz_writer_store(w.get(), 1, 1, 5, one, 3, 100), QZ_OK);
    Holder holder;
    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "released");
        holder.abandon = abandon;
        ResetEvent(holder.held.get());
        ResetEvent(holder.release.get());
        Handle thread(CreateThread(nullptr, 0, &Holder::Run, &holder, 0, nullptr));
        ASSERT_EQ(WaitForSingleObject(holder.held.get(), 30000), DWORD(WAIT_OBJECT_0));
        const ULONGLONG before = GetTickCount64();
        EXPECT_EQ(qz_writer_write(w.get(), 1, 1, 6, one, 3, 50), QZ_E_TIMEOUT);
        const ULONGLONG waited = GetTickCount64() - before;
        std::printf("gave up on the held mutex after %llu ms (time-out 50 ms)\n", waited);
        EXPECT_LT(waited, 20000u) << "the time-out was not kept";
        EXPECT_EQ(HeaderIn(w->view).stamp, 5) << "written without the mutex";
        EXPECT_EQ(w->locked, 0);
        SetEvent(holder.release.get());
        WaitForSingleObject(thread.get(), 30000);
        // Released: free; abandoned: counts as taken.
        EXPECT_EQ(qz_writer_write(w.get(), 1, 1, 7, one, 3, 5000), QZ_OK);
        EXPECT_EQ(HeaderIn(w->view).stamp, 7);
        ASSERT_EQ(qz_writer_store(w.get(), 1, 1, 5, one, 3, 100), QZ_OK);
    }
}

TEST(WriterHeader, KeepsInsideASectionThatSomeoneElseMadeSmaller) {
    Handle foreign(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, QZ_SECTION_NAME));
    ASSERT_TRUE(foreign);
    Writer w;
    ASSERT_EQ(w.result(), QZ_OK);
    // The system maps whole pages: at least the 100 bytes, far less than the full section.
    ASSERT_GE(w->view_bytes, 100u);
    ASSERT_LT(w->view_bytes, size_t(QZ_SECTION_BYTES));
    const int32_t fits = int32_t((w->view_bytes - 24) / 3);
    std::vector<uint8_t> pixels(size_t(fits + 1) * 3, 7);
    EXPECT_EQ(qz_writer_write(w.get(), fits + 1, 1, 1, pixels.data(), pixels.size(), 100),
              QZ_E_SECTION_SMALL);
    EXPECT_EQ(qz_writer_write(w.get(), fits, 1, 2, pixels.data(), pixels.size(), 100), QZ_OK);
    EXPECT_EQ(HeaderIn(w->view).width, fits);
}

TEST(WriterHeader, FailedOpeningsNameTheObjectAndLeaveNothingOpen) {
    struct Case {
        const wchar_t* squatted;
        bool withMutex;  // else with an event
        QZResult want;
    };
    const Case cases[] = {{QZ_MUTEX_NAME, false, QZ_E_MUTEX},
                          {QZ_SECTION_NAME, true, QZ_E_SECTION},
                          {QZ_EVENT_NAME, true, QZ_E_EVENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(qz_result_name(c.want));
        Handle squatter(c.withMutex ? CreateMutexW(nullptr, FALSE, c.squatted)
                                    : CreateEventW(nullptr, FALSE, FALSE, c.squatted));
        ASSERT_TRUE(squatter);
        QZWriter w;
        std::memset(&w, 0xCC, sizeof w);  // need not be initialised
        EXPECT_EQ(qz_writer_open(&w), c.want);
        EXPECT_EQ(w.last_error, DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(w.mutex, nullptr);
        EXPECT_EQ(w.mapping, nullptr);
        EXPECT_EQ(w.event, nullptr);
        EXPECT_EQ(w.view, nullptr);
        EXPECT_EQ(qz_writer_write(&w, 1, 1, 1, "abc", 3, 0), QZ_E_NOT_OPEN);
        EXPECT_EQ(qz_writer_signal(&w), QZ_E_NOT_OPEN);
        qz_writer_close(&w);  // twice is harmless
        // Nothing of ours stayed open under the other two names.
        for (const wchar_t* name : {QZ_MUTEX_NAME, QZ_SECTION_NAME, QZ_EVENT_NAME}) {
            if (name == c.squatted) continue;
            Handle m(OpenMutexW(SYNCHRONIZE, FALSE, name));
            Handle s(OpenFileMappingW(FILE_MAP_READ, FALSE, name));
            Handle e(OpenEventW(SYNCHRONIZE, FALSE, name));
            EXPECT_FALSE(m || s || e);
        }
    }
}

// The objects that the header creates carry the explicit access list, which GetSecurityInfo
// answers (Wine stores it without enforcing it).
TEST(WriterHeader, CreatedObjectsCarryTheAccessList) {
    Writer w;
    ASSERT_EQ(w.result(), QZ_OK);
    EXPECT_EQ(ChannelObjectAccessList(QZ_MUTEX_NAME), IntendedAccessList(MUTEX_ALL_ACCESS));
    EXPECT_EQ(ChannelObjectAccessList(QZ_SECTION_NAME), IntendedAccessList(SECTION_ALL_ACCESS));
    EXPECT_EQ(ChannelObjectAccessList(QZ_EVENT_NAME), IntendedAccessList(EVENT_ALL_ACCESS));
    // The same list for any name, the counter's mutex among them.
    Handle other(qz_create_named_mutex(L"QZWriterHeaderTest_Other"));
    ASSERT_TRUE(other);
    EXPECT_EQ(DescribeAccessList(other.get()), IntendedAccessList(MUTEX_ALL_ACCESS));
}

// A section under our name that someone else made on a file is not written to: its pages fault
// when the file is cut short or its disk goes away.
TEST(WriterHeader, RefusesASectionBackedByAFile) {
    wchar_t dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    const std::wstring path = std::wstring(dir) + L"qz_writer_header_file_section.bin";
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = QZ_SECTION_BYTES;
    ASSERT_TRUE(SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file.get()));
    Handle squatter(CreateFileMappingW(file.get(), nullptr, PAGE_READWRITE, 0, 0, QZ_SECTION_NAME));
    ASSERT_TRUE(squatter);
    {
        QZWriter w;
        EXPECT_EQ(qz_writer_open(&w), QZ_E_SECTION_FILE);
        EXPECT_EQ(w.last_error, DWORD(ERROR_FILE_INVALID));
        EXPECT_EQ(w.mutex, nullptr);
        EXPECT_EQ(w.mapping, nullptr);
        EXPECT_EQ(w.view, nullptr);
        EXPECT_EQ(w.event, nullptr);
        EXPECT_EQ(qz_writer_write(&w, 1, 1, 1, "abc", 3, 0), QZ_E_NOT_OPEN);
        qz_writer_close(&w);
    }
    EXPECT_FALSE(Handle(OpenMutexW(SYNCHRONIZE, FALSE, QZ_MUTEX_NAME)));
    EXPECT_FALSE(Handle(OpenEventW(SYNCHRONIZE, FALSE, QZ_EVENT_NAME)));
    // A section backed by the paging file is not taken for one backed by a file.
    squatter.reset();
    file.reset();
    Writer w;
    EXPECT_EQ(w.result(), QZ_OK);
    EXPECT_FALSE(qz_view_is_file_backed(w->view));
}

TEST(WriterHeader, EveryResultHasItsOwnName) {
    std::set<std::string> names;
    for (int r = QZ_OK; r <= QZ_E_SECTION_FILE; ++r) {
        const std::string name = qz_result_name(QZResult(r));
        EXPECT_NE(name, "unknown result") << r;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), size_t(QZ_E_SECTION_FILE + 1));
    EXPECT_STREQ(qz_result_name(QZResult(999)), "unknown result");
}

}  // namespace
}  // namespace qz_test
