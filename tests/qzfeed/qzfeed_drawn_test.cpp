// qzfeed's drawn sources, as the camera would find them in the section: each frame is compared
// byte for byte with what the same drawing code gives for the line that should show at the
// frame's stamp. Needs the path of qzfeed.exe as its last argument.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "include/qz_writer.h"
#include "tests/support/access_list.h"
#include "tests/support/owners.h"
#include "tests/support/test_writer.h"
#include "tools/qzfeed/canvas.h"
#include "tools/qzfeed/srt.h"

namespace qz_test {
namespace {

using qz_test::Handle;

// Must agree with the --size 320x180 in the command lines below, since Drawn makes its expected
// pictures at this size. One frame is 320 x 180 x 3 = 172800 bytes.
constexpr int32_t kWidth = 320, kHeight = 180;

// A private copy, still valid after the feeder overwrites the section. No pixels means that the
// lock or the length check in Copy failed.
struct Frame {
    QZFrameHeader header;
    std::vector<uint8_t> pixels;
};

// The section as a camera sees it, from this process: every signalled frame copied out under the
// mutex until the feeder ends.
class Watcher {
  public:
    // Opens the channel before any feeder runs, so that no frame is written unobserved. The reset
    // drops whatever signal the starting frame left; otherwise Collect would count that frame as
    // one of qzfeed's.
    Watcher() {
        m_result = qz_writer_open(&m_w);
        // As a camera's opening does: a known starting frame.
        if (m_result == QZ_OK) m_result = qz_writer_store(&m_w, 0, 0, -1, nullptr, 0, 1000);
        if (m_result == QZ_OK) ResetEvent(m_w.event);
    }
    // Two copies would both close the same writer.
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher() { qz_writer_close(&m_w); }
    bool Ready() const { return m_result == QZ_OK; }

    // Frames until `process` ends (or `boundMs` passes, a failure).
    std::vector<Frame> Collect(const Handle& process, DWORD boundMs) {
        std::vector<Frame> frames;
        const ULONGLONG end = GetTickCount64() + boundMs;
        // The event comes first because the wait reports the lowest signalled index: when a frame
        // and the process's end are both pending, the frame is taken first.
        HANDLE waits[2] = {m_w.event, process.get()};
        for (;;) {
            // The half-second limit brings the loop round to the deadline check even when no frame
            // arrives.
            const DWORD w = WaitForMultipleObjects(2, waits, FALSE, 500);
            if (w == WAIT_OBJECT_0) {
                frames.push_back(Copy());
            } else if (w == WAIT_OBJECT_0 + 1) {
                // A last look without waiting, so that a frame signalled right at the process's
                // end is not lost.
                if (WaitForSingleObject(m_w.event, 0) == WAIT_OBJECT_0) frames.push_back(Copy());
                break;
            }
            // Reached after frames as well as after timeouts, so a feeder that goes on writing
            // without end is stopped too. Its exit code of 99 then fails the test's own check of
            // the code.
            if (GetTickCount64() > end) {
                ADD_FAILURE() << "qzfeed did not end in time";
                TerminateProcess(process.get(), 99);
                break;
            }
        }
        return frames;
    }

  private:
    // Holds the mutex across all three reads, so that header, length and pixels belong to the same
    // frame.
    Frame Copy() {
        Frame f{};
        if (qz_writer_lock(&m_w, 5000) != QZ_OK) return f;
        std::memcpy(&f.header, m_w.view + offsetof(QZFrameSection, header), sizeof f.header);
        uint32_t length = 0;
        std::memcpy(&length, m_w.view + offsetof(QZFrameSection, length), sizeof length);
        // The length covers 16 bytes ahead of the pixels: a 4 x 2 frame has length 40 and 24 pixel
        // bytes. The lower bound keeps the unsigned length - 16 from wrapping round, the upper one
        // keeps the copy inside the section.
        if (length >= 16 && length <= QZ_CAPACITY) {
            f.pixels.assign(m_w.view + QZ_PIXELS_OFFSET, m_w.view + QZ_PIXELS_OFFSET + length - 16);
        }
        qz_writer_unlock(&m_w);
        return f;
    }

    QZWriter m_w{};
    QZResult m_result;
};

// What qzfeed draws for `text` over a solid background, in the section's order.
std::vector<uint8_t> Drawn(const std::string& text, uint8_t r, uint8_t g, uint8_t b) {
    // Uses the tool's own canvas, so the comparisons test which line shows and when, not how the
    // letters look. An empty text leaves the plain background, which is what a gap between cues
    // shows.
    qzfeed::Canvas canvas;
    std::vector<uint8_t> stored(size_t(kWidth) * kHeight * 3);
    if (!canvas.Create(kWidth, kHeight)) return {};
    canvas.FillColour(r, g, b);
    canvas.DrawSubtitle(text);
    canvas.CopyOut(stored.data());
    return stored;
}

std::wstring TempFile(const wchar_t* name, const std::string& contents) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + name;
    // Opened without sharing, so the handle must be closed before qzfeed can read the file; that
    // happens when this function returns. CREATE_ALWAYS replaces a file left by an earlier run.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (file) WriteFile(file.get(), contents.data(), DWORD(contents.size()), &written, nullptr);
    return path;
}

// A process still running after the wait yields STILL_ACTIVE (259), which matches none of the
// codes the tests expect.
DWORD ExitCode(const Handle& process) {
    DWORD code = 0;
    WaitForSingleObject(process.get(), 10000);
    GetExitCodeProcess(process.get(), &code);
    return code;
}

// GoogleTest builds the fixture, and with it the watcher, before SetUp and the test body, so the
// channel is open before a test starts its feeder. A failed ASSERT in SetUp skips the body.
class DrawnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(qz_test::WriterPath().empty()) << "pass the path of qzfeed.exe";
        ASSERT_TRUE(m_watcher.Ready());
    }
    Watcher m_watcher;
};

TEST_F(DrawnTest, SrtShowsEachCueAtItsTime) {
    // UTF-8 with a byte-order mark and CRLF, a two-line cue, a cue straight after another, gaps.
    const std::string srt =
        "\xEF\xBB\xBF"
        "1\r\n00:00:00,300 --> 00:00:00,900\r\nFirst\r\n\r\n"
        "2\r\n00:00:01,200 --> 00:00:01,800\r\nSecond line\r\n<i>of two</i>\r\n\r\n"
        "3\r\n00:00:01,800 --> 00:00:02,400\r\nThird \xC2\xAB\xC3\xBC\xC2\xBB\r\n";
    const std::wstring path = TempFile(L"qzfeed_timing.srt", srt);
    // The same text goes through the parser here, giving the cues that each frame's stamp is
    // looked up in.
    const qzfeed::SrtResult cues = qzfeed::ParseSrt(srt);
    ASSERT_EQ(cues.cues.size(), 3u);

    Handle feeder =
        qz_test::StartWriter(L"srt \"" + path + L"\" --size 320x180 --background #203040 --quiet");
    ASSERT_TRUE(feeder);
    const std::vector<Frame> frames = m_watcher.Collect(feeder, 60000);
    EXPECT_EQ(ExitCode(feeder), 0u) << "qzfeed does not end after the last cue";

    // Keyed by the text as parsed: the CRLF inside the second cue has become a plain newline and
    // the <i> tags are gone. The empty key is the background.
    std::map<std::string, std::vector<uint8_t>> expected;
    for (const char* text :
         {"", "First", "Second line\nof two", "Third \xC2\xAB\xC3\xBC\xC2\xBB"}) {
        expected[text] = Drawn(text, 0x20, 0x30, 0x40);
    }
    // Counts frames by the line that should show at their stamp. The gaps before 300 ms and from
    // 900 to 1200 ms both count under the empty text.
    std::map<std::string, int> seen;
    // One below the smallest valid stamp, so a first frame at 0 passes the strict comparison.
    int64_t previous = -1;
    for (const Frame& f : frames) {
        SCOPED_TRACE("stamp " + std::to_string(f.header.stamp));
        EXPECT_GT(f.header.stamp, previous) << "stamps must increase";
        previous = f.header.stamp;
        ASSERT_EQ(f.header.width, kWidth);
        ASSERT_EQ(f.header.height, kHeight);
        // The frame's own stamp picks the cue, not the time at which this process copied it, so a
        // slow watcher does not upset the result. Stamp 1000 lies between cues and gives null,
        // hence the empty text.
        const qzfeed::Cue* cue = qzfeed::CueAt(cues.cues, f.header.stamp);
        const std::string want = cue != nullptr ? cue->text : "";
        ++seen[want];
        if (f.pixels != expected[want]) {
            // Looks for another known picture that matches, so the message can tell a line shown
            // at the wrong time from a damaged frame.
            std::string shows = "something else";
            for (const auto& e : expected) {
                if (f.pixels == e.second) shows = "'" + e.first + "'";
            }
            ADD_FAILURE() << "shows " << shows << " instead of '" << want << "'";
        }
    }
    // 15 frames a second: every cue (600 ms) and the gaps show in several frames.
    for (const auto& e : expected) EXPECT_GE(seen[e.first], 3) << "'" << e.first << "'";
    // Must come before front() and back(), which need at least one frame. 2400 ms is the end of
    // the third cue.
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(frames.back().header.stamp, 2400) << "ended before the last cue was over";
    std::printf("%zu frames, stamps %lld..%lld ms\n", frames.size(),
                static_cast<long long>(frames.front().header.stamp),
                static_cast<long long>(frames.back().header.stamp));
}

TEST_F(DrawnTest, TextOnceWritesTheLineOnce) {
    Handle feeder = qz_test::StartWriter(
        L"text \"Bonjour \u00e0 tous\" --once --size 320x180 --background #000000 --quiet");
    ASSERT_TRUE(feeder);
    const std::vector<Frame> frames = m_watcher.Collect(feeder, 30000);
    EXPECT_EQ(ExitCode(feeder), 0u);
    // Exactly one: the watcher's starting frame is not among them because its signal was reset.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].pixels == Drawn("Bonjour \xC3\xA0 tous", 0, 0, 0));
}

// qzfeed with `args`, its standard input a pipe that a thread of its own fills with `chunks`,
// `pauseMs` apart, and then closes: the end of the input. This thread meanwhile watches the
// section.
class FedByPipe {
  public:
    // Any failure returns early and leaves m_feeder or m_typing empty, which Started reports. The
    // thread is started last, when all the members it uses are in place.
    FedByPipe(const std::wstring& args, std::vector<std::string> chunks, DWORD pauseMs)
        : m_chunks(std::move(chunks)), m_pauseMs(pauseMs) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE read = nullptr, write = nullptr;
        if (!CreatePipe(&read, &write, &inherit, 0)) return;
        Handle readEnd(read);
        m_pipe = Handle(write);
        // Both ends were created inheritable. If the child also held the write end, closing ours
        // would not end its input and qzfeed would wait for ever.
        SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        // The child inherits its own copy of the read end; ours is closed when readEnd leaves this
        // constructor.
        startup.hStdInput = read;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION info{};
        if (!qz_test::StartProcess(L"\"" + qz_test::WriterPath() + L"\" " + args, TRUE, &startup,
                                   &info)) {
            return;
        }
        CloseHandle(info.hThread);
        m_feeder = Handle(info.hProcess);
        m_typing = Handle(CreateThread(nullptr, 0, &FedByPipe::Type, this, 0, nullptr));
    }
    // The typing thread holds a pointer to this object, so it must not be copied.
    FedByPipe(const FedByPipe&) = delete;
    FedByPipe& operator=(const FedByPipe&) = delete;
    ~FedByPipe() {
        // The thread reads m_chunks and m_pipe, so it has to finish before the members are
        // destroyed.
        if (m_typing) WaitForSingleObject(m_typing.get(), 30000);
    }
    bool Started() const { return m_feeder && m_typing; }
    const Handle& Feeder() const { return m_feeder; }

  private:
    // Pauses before each chunk and once more before closing. With two chunks and 500 ms, the
    // writes come at about 0.5 and 1.0 s and the end at 1.5 s, which gives the last chunk time to
    // be shown.
    static DWORD WINAPI Type(void* p) {
        auto* self = static_cast<FedByPipe*>(p);
        for (const std::string& chunk : self->m_chunks) {
            Sleep(self->m_pauseMs);
            DWORD n = 0;
            WriteFile(self->m_pipe.get(), chunk.data(), DWORD(chunk.size()), &n, nullptr);
        }
        Sleep(self->m_pauseMs);
        // Closes the last write end, which the child's next read sees as the end of its input.
        self->m_pipe.reset();
        return 0;
    }

    std::vector<std::string> m_chunks;
    DWORD m_pauseMs;
    Handle m_pipe;  // the input's write end; closed by the typing thread
    Handle m_feeder;
    Handle m_typing;
};

TEST_F(DrawnTest, TextFromStandardInputShowsEachLineAndEndsWithTheInput) {
    // Thirty frames a second and 500 ms a line make about 15 frames of each, well over the 3
    // required below. The two lines end differently, LF and CRLF, and neither ending may show in
    // the picture.
    FedByPipe fed(L"text - --size 320x180 --background #102010 --rate 30 --quiet",
                  {"one\n", "two\r\n"}, 500);
    ASSERT_TRUE(fed.Started());
    const Handle& feeder = fed.Feeder();
    const std::vector<Frame> frames = m_watcher.Collect(feeder, 30000);
    EXPECT_EQ(ExitCode(feeder), 0u) << "qzfeed does not end with its input";
    const std::vector<uint8_t> one = Drawn("one", 0x10, 0x20, 0x10);
    const std::vector<uint8_t> two = Drawn("two", 0x10, 0x20, 0x10);
    const std::vector<uint8_t> none = Drawn("", 0x10, 0x20, 0x10);
    int ones = 0, twos = 0;
    for (const Frame& f : frames) {
        if (f.pixels == one) {
            EXPECT_EQ(twos, 0) << "'one' after 'two'";
            ++ones;
        } else if (f.pixels == two) {
            ++twos;
        } else {
            // Plain background is allowed only until the first line has been seen, so the order
            // must be background, "one", "two".
            EXPECT_TRUE(f.pixels == none && ones == 0) << "a frame that is neither line";
        }
    }
    EXPECT_GE(ones, 3);
    EXPECT_GE(twos, 3);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back().pixels == two) << "the last line is not the last frame";
}

TEST_F(DrawnTest, PatternMovesAtTheSizeAsked) {
    Handle feeder = qz_test::StartWriter(L"pattern --size 320x180 --duration 1 --rate 10 --quiet");
    ASSERT_TRUE(feeder);
    const std::vector<Frame> frames = m_watcher.Collect(feeder, 30000);
    EXPECT_EQ(ExitCode(feeder), 0u);
    // About ten frames are due in one second at this rate; half of them is enough, since the event
    // does not count and frames written in quick succession can be seen as one.
    ASSERT_GE(frames.size(), 5u);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].header.width, kWidth);
        EXPECT_EQ(frames[i].header.height, kHeight);
        EXPECT_FALSE(frames[i].pixels == frames[i - 1].pixels) << "frame " << i << " did not move";
    }
}

TEST_F(DrawnTest, RawInputThatEndsInsideAFrameLeavesTheLastWholeOne) {
    // Two whole 4 x 2 frames (24 bytes each) and half of a third: the half is never shown.
    std::string whole1(24, '\x11'), whole2(24, '\x22'), half(12, '\x33');
    // The second chunk is 36 bytes, so it crosses a frame border, and the pause lets the first
    // frame be shown before the second arrives.
    FedByPipe fed(L"raw 4x2 rgb24 --rate 30 --quiet", {whole1, whole2 + half}, 300);
    ASSERT_TRUE(fed.Started());
    const std::vector<Frame> frames = m_watcher.Collect(fed.Feeder(), 30000);
    EXPECT_EQ(ExitCode(fed.Feeder()), 1u) << "a stream that ends inside a frame is an error";
    ASSERT_GE(frames.size(), 2u);
    for (const Frame& f : frames) {
        EXPECT_EQ(f.header.width, 4);
        EXPECT_EQ(f.header.height, 2);
        ASSERT_EQ(f.pixels.size(), 24u);
        // Every byte of a frame has the same value, so the flip to bottom-up rows and the channel
        // order do not matter and a mixture of two inputs stands out.
        EXPECT_TRUE(f.pixels == std::vector<uint8_t>(24, 0x11) ||
                    f.pixels == std::vector<uint8_t>(24, 0x22))
            << "a frame mixed from two inputs";
    }
    EXPECT_TRUE(frames.back().pixels == std::vector<uint8_t>(24, 0x22));
}

// qzfeed creates the channel's objects when it comes first, with the explicit access list.
TEST(QzfeedObjects, CreatedObjectsCarryTheAccessList) {
    // Ends the test if something else holds the channel: the objects would then carry their
    // creator's access list and not qzfeed's. For the same reason this test does without the
    // fixture, whose watcher would create them first.
    ASSERT_FALSE(Handle(OpenEventW(SYNCHRONIZE, FALSE, QZ_EVENT_NAME))) << "the channel exists";
    Handle feeder = qz_test::StartWriter(L"pattern --size 64x36 --duration 3 --rate 10 --quiet");
    ASSERT_TRUE(feeder);
    // The event is the last of the three that an opening creates.
    const ULONGLONG end = GetTickCount64() + 20000;
    // Each pass closes the handle it opened, so this process does not keep the event alive.
    while (!Handle(OpenEventW(SYNCHRONIZE, FALSE, QZ_EVENT_NAME)) && GetTickCount64() < end) {
        Sleep(10);
    }
    // The feeder's three seconds must outlast these checks, as named objects vanish with their
    // last handle.
    EXPECT_EQ(ChannelObjectAccessList(QZ_MUTEX_NAME), IntendedAccessList(MUTEX_ALL_ACCESS));
    EXPECT_EQ(ChannelObjectAccessList(QZ_SECTION_NAME), IntendedAccessList(SECTION_ALL_ACCESS));
    EXPECT_EQ(ChannelObjectAccessList(QZ_EVENT_NAME), IntendedAccessList(EVENT_ALL_ACCESS));
    // Lets the feeder finish, so that its objects do not linger into another test.
    EXPECT_EQ(WaitForSingleObject(feeder.get(), 30000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace qz_test
