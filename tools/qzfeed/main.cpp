// qzfeed: feeds the Lingavox Subtitles camera from a picture, a subtitle line, a SubRip file,
// raw frames on standard input or a test card, through the companion developers' header. Paces
// itself at the rate asked, stamps frames with the milliseconds since it started, shows a
// one-line status on stderr and stops on Ctrl+C or at the end of its input. Bad input gets one
// line and a non-zero exit code: 2 for the command line, 1 for everything else.
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "include/qz_writer.h"
#include "tools/qzfeed/age_code.h"
#include "tools/qzfeed/canvas.h"
#include "tools/qzfeed/options.h"
#include "tools/qzfeed/pixels.h"
#include "tools/qzfeed/srt.h"
#include "tools/qzfeed/wic_image.h"
#include "win32/owners.h"

namespace qzfeed {
namespace {

// Set by Ctrl+C (or the console closing); the feed's waits end on it at once.
std::atomic<bool> g_stop{false};
HANDLE g_stopEvent = nullptr;  // manual reset; lives as long as the process
HANDLE g_doneEvent = nullptr;  // set when the feed has ended and the writer is closed

BOOL WINAPI OnConsoleCtrl(DWORD) {
    g_stop = true;
    if (g_stopEvent) SetEvent(g_stopEvent);
    // The feed ends between two frames; a read of standard input may keep it, though, and then
    // the system's default handler ends the process (never inside a write: that holds no wait).
    if (g_doneEvent && WaitForSingleObject(g_doneEvent, 2000) == WAIT_OBJECT_0) return TRUE;
    return FALSE;
}

class WriterOwner {
  public:
    WriterOwner() = default;
    WriterOwner(const WriterOwner&) = delete;
    WriterOwner& operator=(const WriterOwner&) = delete;
    ~WriterOwner() { qz_writer_close(&m_writer); }
    QZWriter* Get() { return &m_writer; }

  private:
    QZWriter m_writer = {};
};

int64_t NowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return int64_t(now.QuadPart / frequency.QuadPart * 1000 +
                   now.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart);
}

bool g_statusShown = false;

void Fail(const std::string& what) {
    std::fprintf(stderr, "%sqzfeed: %s\n", g_statusShown ? "\n" : "", what.c_str());
    g_statusShown = false;
}

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error) {
    HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot open '" + path + "': " +
                 (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND
                      ? "no such file"
                      : "error " + std::to_string(GetLastError()));
        return false;
    }
    const qz::UniqueHandle owner(file);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart > (64 << 20)) {
        *error = "'" + path + "' is not a subtitle file (larger than 64 MB)";
        return false;
    }
    bytes->assign(size_t(size.QuadPart), '\0');
    DWORD got = 0;
    if (size.QuadPart > 0 &&
        (!::ReadFile(file, &(*bytes)[0], DWORD(size.QuadPart), &got, nullptr) ||
         got != DWORD(size.QuadPart))) {
        *error = "cannot read '" + path + "'";
        return false;
    }
    return true;
}

// Lines of standard input for `text -`, read on a thread of their own so that the feed keeps its
// pace while nobody types.
class LineReader {
  public:
    bool Start() {
        InitializeCriticalSection(&m_lock);
        m_thread = CreateThread(nullptr, 0, &LineReader::Run, this, 0, nullptr);
        return m_thread != nullptr;
    }
    // The newest line and whether it changed since the last call; `ended` once input is over
    // and every line has been taken.
    bool Take(std::string* line, bool* ended) {
        EnterCriticalSection(&m_lock);
        const bool changed = m_serial != m_taken;
        m_taken = m_serial;
        *line = m_line;
        *ended = m_ended && !changed;
        LeaveCriticalSection(&m_lock);
        return changed;
    }

  private:
    static DWORD WINAPI Run(void* self) {
        auto* reader = static_cast<LineReader*>(self);
        char chunk[4096];
        std::string line;
        while (std::fgets(chunk, sizeof chunk, stdin) != nullptr) {
            line += chunk;
            if (line.empty() || line.back() != '\n') continue;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            reader->Put(line, false);
            line.clear();
        }
        reader->Put(line, true);
        return 0;
    }
    void Put(const std::string& line, bool ended) {
        EnterCriticalSection(&m_lock);
        if (!ended || !line.empty()) {
            m_line = line;
            ++m_serial;
        }
        m_ended = ended;
        LeaveCriticalSection(&m_lock);
    }

    CRITICAL_SECTION m_lock{};
    HANDLE m_thread = nullptr;  // ends with the process; it may sit in a read until then
    std::string m_line;
    uint64_t m_serial = 0, m_taken = 0;
    bool m_ended = false;
};

const char* SourceName(Source s) {
    switch (s) {
        case Source::kImage:
            return "image";
        case Source::kText:
            return "text";
        case Source::kSrt:
            return "srt";
        case Source::kRaw:
            return "raw";
        case Source::kPattern:
            return "pattern";
    }
    return "?";
}

// Writes frames at the pace asked and keeps the status line.
class Feed {
  public:
    Feed(const Options& o, std::string label) : m_o(o), m_label(std::move(label)) {}

    bool Open() {
        const QZResult r = qz_writer_open(m_writer.Get());
        if (r != QZ_OK) {
            Fail(std::string("cannot open the camera's channel: ") + qz_result_name(r) +
                 " (error " + std::to_string(m_writer.Get()->last_error) + ")");
            return false;
        }
        m_start = NowMs();
        return true;
    }

    int64_t Elapsed() const { return NowMs() - m_start; }

    // Waits until the next frame is due; false when the feed is to stop instead.
    bool WaitForNext() {
        if (g_stop || (m_o.once && m_sent > 0)) return false;
        const int64_t due = DueMs(m_sent, m_o.rate);
        if (m_o.durationS > 0 && double(due) >= m_o.durationS * 1000.0) return false;
        const int64_t wait = due - Elapsed();
        if (wait > 0 && WaitForSingleObject(g_stopEvent, DWORD(wait)) == WAIT_OBJECT_0) {
            return false;
        }
        return !g_stop;
    }

    // Writes one frame stamped `elapsedMs` (or later, to keep stamps increasing).
    bool Send(int32_t width, int32_t height, const uint8_t* stored, int64_t elapsedMs) {
        const size_t bytes = size_t(width) * size_t(height) * 3;
        if (m_o.ageCode) {
            // The frame as it is, with the time on top, in a copy kept from frame to frame.
            m_coded.assign(stored, stored + bytes);
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            const int64_t ms =
                int64_t((uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000);
            if (DrawAgeCode(m_coded.data(), width, height, ms)) stored = m_coded.data();
        }
        m_stamp = NextStamp(m_stamp, elapsedMs);
        const QZResult r =
            qz_writer_write(m_writer.Get(), width, height, m_stamp, stored, bytes, m_o.timeoutMs);
        ++m_sent;
        if (r == QZ_E_TIMEOUT) {
            // A camera holds the mutex only for one copy; a frame that waited this long is
            // skipped rather than the feed stalled.
            ++m_skipped;
        } else if (r != QZ_OK) {
            Fail(std::string("writing a frame failed: ") + qz_result_name(r));
            return false;
        } else {
            ++m_written;
        }
        Status(width, height, false);
        return true;
    }

    void Status(int32_t width, int32_t height, bool last) {
        if (m_o.quiet) return;
        const int64_t now = Elapsed();
        if (!last && now - m_lastStatus < 1000 && m_written > 1) return;
        m_lastStatus = now;
        const double seconds = double(now) / 1000.0;
        const double rate = seconds > 0.5 ? double(m_written) / seconds : 0.0;
        std::fprintf(stderr, "\rqzfeed: %s %dx%d, %llu frames sent, %.1f fps", m_label.c_str(),
                     width, height, static_cast<unsigned long long>(m_written), rate);
        if (m_skipped > 0) {
            std::fprintf(stderr, ", %llu skipped (mutex busy)",
                         static_cast<unsigned long long>(m_skipped));
        }
        std::fputs(last ? "\n" : "   ", stderr);
        std::fflush(stderr);
        g_statusShown = !last;
    }

  private:
    const Options& m_o;
    std::string m_label;
    WriterOwner m_writer;
    int64_t m_start = 0;
    int64_t m_stamp = -1;
    std::vector<uint8_t> m_coded;  // --age-code: the frame being sent, with the code drawn
    int64_t m_lastStatus = -1000000;
    uint64_t m_sent = 0, m_written = 0, m_skipped = 0;
};

int FeedRaw(const Options& o, Feed& feed) {
    if (!feed.Open()) return 1;
    _setmode(_fileno(stdin), _O_BINARY);
    const size_t frameBytes = size_t(o.width) * size_t(o.height) * 3;
    std::vector<uint8_t> frame(frameBytes), stored(frameBytes);
    const auto read = [](uint8_t* at, size_t n) { return std::fread(at, 1, n, stdin); };
    uint64_t frames = 0;
    while (feed.WaitForNext()) {
        const FrameRead got = ReadFrame(read, frame.data(), frameBytes);
        if (got.kind == FrameRead::kEnd) break;
        if (got.kind == FrameRead::kPartial) {
            Fail("standard input ended " + std::to_string(got.got) + " bytes into frame " +
                 std::to_string(frames + 1) + " (a " + std::to_string(o.width) + "x" +
                 std::to_string(o.height) + " frame is " + std::to_string(frameBytes) +
                 " bytes); that partial frame was not written");
            return 1;
        }
        ToStored(frame.data(), size_t(o.width) * 3, o.width, o.height, o.rawBytes,
                 RowOrder::kTopDown, stored.data());
        if (!feed.Send(o.width, o.height, stored.data(), feed.Elapsed())) return 1;
        ++frames;
    }
    feed.Status(o.width, o.height, true);
    return 0;
}

int FeedImage(const Options& o, Feed& feed) {
    Picture picture;
    std::string error;
    if (!LoadPicture(o.path, &picture, &error)) {
        Fail(error);
        return 1;
    }
    std::vector<uint8_t> stored(picture.bgr.size());
    ToStored(picture.bgr.data(), size_t(picture.width) * 3, picture.width, picture.height,
             ByteOrder::kBgr, RowOrder::kTopDown, stored.data());
    if (!feed.Open()) return 1;
    while (feed.WaitForNext()) {
        if (!feed.Send(picture.width, picture.height, stored.data(), feed.Elapsed())) return 1;
    }
    feed.Status(picture.width, picture.height, true);
    return 0;
}

// text, srt and pattern: pictures drawn at the size asked.
int FeedDrawn(const Options& o, Feed& feed) {
    std::vector<Cue> cues;
    std::string error;
    if (o.source == Source::kSrt) {
        std::string file;
        if (!ReadWholeFile(o.path, &file, &error)) {
            Fail(error);
            return 1;
        }
        SrtResult parsed = ParseSrt(file);
        if (parsed.errorLine != 0) {
            Fail(o.path + " line " + std::to_string(parsed.errorLine) + ": " + parsed.error);
            return 1;
        }
        cues = std::move(parsed.cues);
    }
    Picture backgroundPicture;
    const bool drawnSubtitle = o.source != Source::kPattern;
    const Background::Kind background = drawnSubtitle ? o.background.kind : Background::kCard;
    if (background == Background::kImage &&
        !LoadPicture(o.background.path, &backgroundPicture, &error)) {
        Fail("--background: " + error);
        return 1;
    }
    Canvas canvas;
    if (!canvas.Create(o.width, o.height)) {
        Fail("cannot draw: GDI failed to make a " + std::to_string(o.width) + "x" +
             std::to_string(o.height) + " picture");
        return 1;
    }
    LineReader lines;
    if (o.source == Source::kText && o.textFromStdin && !lines.Start()) {
        Fail("cannot read standard input");
        return 1;
    }
    if (!feed.Open()) return 1;

    int64_t lastEnd = 0;
    for (const Cue& cue : cues) lastEnd = cue.endMs > lastEnd ? cue.endMs : lastEnd;
    std::vector<uint8_t> stored(size_t(o.width) * size_t(o.height) * 3);
    std::string text = o.text;
    const Cue* shownCue = nullptr;
    bool drawn = false, ended = false;
    uint64_t frame = 0;
    while (!ended && feed.WaitForNext()) {
        const int64_t elapsed = feed.Elapsed();
        bool changed = !drawn;
        if (o.source == Source::kText && o.textFromStdin) {
            bool inputEnded = false;
            changed |= lines.Take(&text, &inputEnded);
            ended = inputEnded;  // this frame still shows the last line
        } else if (o.source == Source::kSrt) {
            const Cue* cue = CueAt(cues, elapsed);
            changed |= cue != shownCue;
            shownCue = cue;
            text = cue != nullptr ? cue->text : std::string();
            ended = elapsed >= lastEnd;  // the frame after the last cue, then the end
        }
        if (changed || background == Background::kCard) {
            switch (background) {
                case Background::kColour:
                    canvas.FillColour(o.background.red, o.background.green, o.background.blue);
                    break;
                case Background::kCard:
                    canvas.DrawTestCard(!drawnSubtitle || o.source == Source::kSrt, frame, elapsed);
                    break;
                case Background::kImage:
                    canvas.DrawPicture(backgroundPicture);
                    break;
            }
            if (drawnSubtitle) canvas.DrawSubtitle(text);
            canvas.CopyOut(stored.data());
            drawn = true;
        }
        if (!feed.Send(o.width, o.height, stored.data(), elapsed)) return 1;
        ++frame;
    }
    feed.Status(o.width, o.height, true);
    return 0;
}

// The command line as UTF-8: argv is in the ANSI code page, which cannot spell every subtitle.
std::vector<std::string> Arguments() {
    std::vector<std::string> args;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(size_t(n > 1 ? n - 1 : 0), '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &arg[0], n, nullptr, nullptr);
        args.push_back(std::move(arg));
    }
    LocalFree(argv);
    return args;
}

int Main() {
    const std::vector<std::string> args = Arguments();
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "/?") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    Options o;
    std::string error;
    if (!ParseOptions(args, &o, &error)) {
        Fail(error + " (qzfeed --help lists the sources and options)");
        return 2;
    }
    const qz::UniqueHandle stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const qz::UniqueHandle doneEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopEvent || !doneEvent) {
        Fail("cannot create an event");
        return 1;
    }
    g_stopEvent = stopEvent.get();
    g_doneEvent = doneEvent.get();
    SetConsoleCtrlHandler(&OnConsoleCtrl, TRUE);

    std::string label = SourceName(o.source);
    if (o.source == Source::kImage || o.source == Source::kSrt) label += " " + o.path;
    if (o.source == Source::kRaw) label += o.rawBytes == ByteOrder::kRgb ? " rgb24" : " bgr24";
    int rc = 0;
    {
        const qz::ComApartment com(COINIT_MULTITHREADED);  // for the imaging component
        Feed feed(o, label);
        if (o.source == Source::kRaw) {
            rc = FeedRaw(o, feed);
        } else if (o.source == Source::kImage) {
            rc = FeedImage(o, feed);
        } else {
            rc = FeedDrawn(o, feed);
        }
    }
    SetEvent(g_doneEvent);
    return rc;
}

}  // namespace
}  // namespace qzfeed

int main() {
    return qzfeed::Main();
}
