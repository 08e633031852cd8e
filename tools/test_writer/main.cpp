// qz_test_writer: stands in for the companion application. It follows the writer protocol
// (create or open the three objects, write under the mutex, set the event) and has modes that
// misbehave on purpose, for tests. Prints one result line; exit code 0 on success.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "channel/frame_rules.h"
#include "tools/test_writer/pattern.h"
#include "tools/test_writer/writer_channel.h"

namespace {

constexpr char kUsage[] =
    "usage: qz_test_writer MODE [options]\n"
    "modes:\n"
    "  write            write --frames frames (default 1) of the pattern, each followed by\n"
    "                   setting the event\n"
    "  raw LENGTH       store LENGTH as the length field with the header of --size and --stamp\n"
    "                   and as much pattern as fits (hostile frames), then set the event\n"
    "  hold MS          take the mutex, hold it MS ms (or until --until is set), release it\n"
    "  abandon          take the mutex (with --write, write a frame first) and exit holding it\n"
    "  serve            write a frame every --interval ms for --duration s, stamps increasing\n"
    "  signal           only set the event\n"
    "options:\n"
    "  --size WxH       frame size (default 640x480)\n"
    "  --seed N         pattern seed (default 1); PatternByte(x, y, channel, seed)\n"
    "  --stamp MS       stamp of the first frame (default 1000)\n"
    "  --step MS        stamp step between frames (default 1; serve: the interval)\n"
    "  --frames N       frames to write in write mode (default 1)\n"
    "  --interval MS    serve: time between frames (default 33)\n"
    "  --duration S     serve: how long to serve (default 5)\n"
    "  --vary           serve: the seed grows by one per frame\n"
    "  --numbered       serve: every pixel of the n-th frame (from 1) holds n as red = bits\n"
    "                   0-7, green = bits 8-15, blue = bits 16-23, so a torn frame shows\n"
    "  --hold MS        write: keep the mutex MS ms after the last frame\n"
    "  --write          abandon: write a frame before exiting\n"
    "  --no-signal      do not set the event\n"
    "  --until NAME     hold: release early once the named event NAME is set\n"
    "  --ready NAME     set the named event NAME once the mutex is held (hold, abandon, write\n"
    "                   with --hold) or once the first frame is out (serve)\n";

struct Options {
    std::string mode;
    uint32_t rawLength = 0;
    // Filled by the MS argument of hold mode or by --hold.
    DWORD holdMs = 0;
    int32_t width = 640;
    int32_t height = 480;
    uint32_t seed = 1;
    int64_t stamp = 1000;
    int64_t step = -1;  // -1: the mode's default
    uint32_t frames = 1;
    DWORD intervalMs = 33;
    DWORD durationS = 5;
    bool vary = false;
    bool numbered = false;
    bool write = false;
    bool signal = true;
    std::wstring ready;
    std::wstring until;
};

// The whole text must be a number within min and max, so "12x" and an empty argument fail. *out is
// written only on success.
bool ParseNumber(const char* text, int64_t min, int64_t max, int64_t* out) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

// Reads the mode, then its number for raw and hold, then options in any order, where a repeated
// option overrides the earlier one. Options the mode has no use for are accepted and ignored.
// After a false answer *o may be partly filled.
bool ParseArgs(int argc, char** argv, Options* o) {
    if (argc < 2) return false;
    o->mode = argv[1];
    int i = 2;
    int64_t n = 0;
    if (o->mode == "raw" || o->mode == "hold") {
        if (i >= argc || !ParseNumber(argv[i++], 0, UINT32_MAX, &n)) return false;
        if (o->mode == "raw")
            o->rawLength = uint32_t(n);
        else
            o->holdMs = DWORD(n);
    } else if (o->mode != "write" && o->mode != "abandon" && o->mode != "serve" &&
               o->mode != "signal") {
        return false;
    }
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // An option without its value, or with a number out of range, matches none of the branches
        // and ends in the final else, which refuses the command line.
        const bool hasValue = i + 1 < argc;
        if (a == "--size" && hasValue) {
            int w = 0, h = 0;
            char tail = 0;
            // The extra %c catches trailing text: "640x480" converts 2 items, "640x480p" converts
            // 3 and "640" only 1. Zero and negative sizes are let through here, so raw mode can
            // put them in a header.
            if (std::sscanf(argv[++i], "%dx%d%c", &w, &h, &tail) != 2) return false;
            o->width = w;
            o->height = h;
        } else if (a == "--seed" && hasValue && ParseNumber(argv[++i], 0, UINT32_MAX, &n)) {
            o->seed = uint32_t(n);
        } else if (a == "--stamp" && hasValue && ParseNumber(argv[++i], INT64_MIN, INT64_MAX, &n)) {
            o->stamp = n;
        } else if (a == "--step" && hasValue && ParseNumber(argv[++i], 0, INT32_MAX, &n)) {
            // The minimum of 0 keeps -1 free to mean that no step was given. A step of 0 repeats
            // the same stamp.
            o->step = n;
        } else if (a == "--frames" && hasValue && ParseNumber(argv[++i], 1, 1000000, &n)) {
            o->frames = uint32_t(n);
        } else if (a == "--interval" && hasValue && ParseNumber(argv[++i], 1, 60000, &n)) {
            o->intervalMs = DWORD(n);
        } else if (a == "--duration" && hasValue && ParseNumber(argv[++i], 0, 86400, &n)) {
            o->durationS = DWORD(n);
        } else if (a == "--hold" && hasValue && ParseNumber(argv[++i], 0, 600000, &n)) {
            o->holdMs = DWORD(n);
        } else if ((a == "--ready" || a == "--until") && hasValue) {
            // The name is widened byte by byte, so it has to be plain ASCII.
            const std::string name = argv[++i];
            (a == "--ready" ? o->ready : o->until).assign(name.begin(), name.end());
        } else if (a == "--vary") {
            o->vary = true;
        } else if (a == "--numbered") {
            o->numbered = true;
        } else if (a == "--write") {
            o->write = true;
        } else if (a == "--no-signal") {
            o->signal = false;
        } else {
            return false;
        }
    }
    return true;
}

// Tells a waiting test that this process has reached the agreed point.
void SignalReady(const Options& o) {
    if (o.ready.empty()) return;
    // Opens the event if the test has created it already, otherwise creates it as manual-reset. It
    // stays set for later waiters, but only lasts past CloseHandle if another process holds a
    // handle to it.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, o.ready.c_str());
    if (ready == nullptr) return;
    SetEvent(ready);
    CloseHandle(ready);
}

// Answers 1 so that a mode can return it directly as the exit code.
int Fail(const char* what, HRESULT hr) {
    std::printf("qz_test_writer: %s failed (0x%08lX)\n", what, static_cast<unsigned long>(hr));
    return 1;
}

// With a hold time the mutex is taken before the first frame and kept until the sleep is over. The
// ready event therefore tells a test both that the frames are written and that the mutex is still
// held.
int Write(qz::WriterChannel& channel, const Options& o) {
    const int64_t step = o.step < 0 ? 1 : o.step;
    if (o.holdMs > 0 && !channel.Lock()) return Fail("taking the mutex", E_UNEXPECTED);
    int64_t stamp = o.stamp;
    for (uint32_t i = 0; i < o.frames; ++i, stamp += step) {
        const HRESULT hr = channel.WritePattern(o.width, o.height, stamp, o.seed);
        if (FAILED(hr)) return Fail("writing a frame", hr);
        if (o.signal) channel.Signal();
    }
    if (o.holdMs > 0) {
        SignalReady(o);
        Sleep(o.holdMs);
        channel.Unlock();
    }
    // The loop leaves stamp one step past the last frame, hence stamp - step: three frames from
    // 1000 with step 1 end at 1003, and 1002 is printed.
    std::printf("qz_test_writer: wrote %u frame(s) %dx%d seed %u, last stamp %lld%s\n", o.frames,
                o.width, o.height, o.seed, static_cast<long long>(stamp - step),
                o.signal ? ", signalled" : "");
    return 0;
}

int Raw(qz::WriterChannel& channel, const Options& o) {
    // Without this check the subtraction for room would wrap around to a huge size.
    if (channel.ViewBytes() < offsetof(qz::FrameSection, pixels)) {
        return Fail("mapping the section", E_UNEXPECTED);
    }
    // As many pattern bytes as the hostile length announces, but no more than the view holds.
    const size_t room = channel.ViewBytes() - offsetof(qz::FrameSection, pixels);
    // A length that covers no more than the header announces no pixels. Length 100 announces 84
    // bytes, which is 28 pixels. Only the bytes copied are limited by the view; the length field
    // still gets rawLength as given.
    const size_t announced = o.rawLength > qz::kFrameHeaderBytes ? o.rawLength - 16u : 0u;
    const size_t bytes = announced < room ? announced : room;
    // The extra byte keeps the array from being empty when no pixels are announced, and nothrow
    // turns a failed allocation into a result line.
    std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[bytes + 1]);
    if (!pixels) return Fail("allocating the pixels", E_OUTOFMEMORY);
    for (size_t k = 0; k < bytes; ++k) {
        const size_t pixel = k / 3;
        // A width of zero or less would break the division below, so the pattern is laid out as if
        // it were 1 while the header keeps the value given. At width 640, byte 1925 is pixel 641,
        // so x 1, y 1, channel 2.
        const uint32_t w = o.width > 0 ? uint32_t(o.width) : 1u;
        pixels[k] =
            qz::PatternByte(uint32_t(pixel % w), uint32_t(pixel / w), uint32_t(k % 3), o.seed);
    }
    const HRESULT hr = channel.WriteRaw(o.rawLength, qz::FrameHeader{o.width, o.height, o.stamp},
                                        pixels.get(), bytes);
    if (FAILED(hr)) return Fail("writing the raw frame", hr);
    if (o.signal) channel.Signal();
    std::printf("qz_test_writer: stored length %u with header %dx%d stamp %lld%s\n", o.rawLength,
                o.width, o.height, static_cast<long long>(o.stamp), o.signal ? ", signalled" : "");
    return 0;
}

int Hold(qz::WriterChannel& channel, const Options& o) {
    if (!channel.Lock()) return Fail("taking the mutex", E_UNEXPECTED);
    HANDLE until = nullptr;
    // Created before the ready signal, so a test that has seen ready can open this event by name.
    if (!o.until.empty()) until = CreateEventW(nullptr, TRUE, FALSE, o.until.c_str());
    SignalReady(o);
    if (until != nullptr) {
        // Being set and timing out both lead to the release, so the result is not looked at. An MS
        // of 4294967295 equals INFINITE and waits for the event alone.
        WaitForSingleObject(until, o.holdMs);
        CloseHandle(until);
    } else {
        // Also reached when the --until event could not be created; the full time is then held.
        Sleep(o.holdMs);
    }
    channel.Unlock();
    std::printf("qz_test_writer: held the mutex, released it\n");
    return 0;
}

// Takes the mutex and never releases it. The ready event is set while the process still runs, so
// the mutex becomes abandoned shortly after a waiting test wakes.
int Abandon(qz::WriterChannel& channel, const Options& o) {
    if (!channel.Lock()) return Fail("taking the mutex", E_UNEXPECTED);
    if (o.write) {
        const HRESULT hr = channel.WritePattern(o.width, o.height, o.stamp, o.seed);
        if (FAILED(hr)) return Fail("writing a frame", hr);
        if (o.signal) channel.Signal();
    }
    SignalReady(o);
    std::printf("qz_test_writer: exiting with the mutex held\n");
    // ExitProcess ends the process without returning from main, so the buffered result line is
    // flushed by hand first.
    std::fflush(stdout);
    // Ending the process while holding the mutex is the point: the system marks it abandoned.
    ExitProcess(0);
}

// Writes frames on a fixed schedule, reusing one pixel buffer. The default step equals the
// interval, so stamps advance at the pace of the schedule.
int Serve(qz::WriterChannel& channel, const Options& o) {
    const int64_t step = o.step < 0 ? int64_t(o.intervalMs) : o.step;
    const auto bytes = size_t(qz::FrameLength(o.width, o.height) - qz::kFrameHeaderBytes);
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[bytes + 1]);
    if (!rgb) return Fail("allocating the pixels", E_OUTOFMEMORY);
    qz::FillPattern(rgb.get(), uint32_t(o.width), uint32_t(o.height), o.seed);

    const ULONGLONG start = GetTickCount64();
    // The end is inclusive, so a duration of 0 still writes one frame. The defaults, 5 s at 33 ms,
    // make frames due at 0, 33 and so on up to 4983 ms: 152 frames.
    const ULONGLONG end = start + ULONGLONG(o.durationS) * 1000u;
    uint32_t written = 0;
    int64_t stamp = o.stamp;
    for (ULONGLONG due = start; due <= end; due += o.intervalMs, stamp += step) {
        // The first frame already holds the pattern of o.seed; the one after it uses seed + 1, and
        // so on.
        if (o.vary && written > 0) {
            qz::FillPattern(rgb.get(), uint32_t(o.width), uint32_t(o.height), o.seed + written);
        }
        if (o.numbered) {
            // Replaces the whole pattern, also with --vary. Frame 300 is 0x12C, so each pixel
            // holds red 44, green 1, blue 0.
            const uint32_t n = written + 1;
            for (size_t k = 0; k < bytes; k += 3) {
                rgb[k] = uint8_t(n);
                rgb[k + 1] = uint8_t(n >> 8);
                rgb[k + 2] = uint8_t(n >> 16);
            }
        }
        const HRESULT hr = channel.WriteFrame(o.width, o.height, stamp, rgb.get());
        if (FAILED(hr)) return Fail("writing a frame", hr);
        if (o.signal) channel.Signal();
        // Set after the first frame is written, so a test that wakes on it finds a frame in place.
        if (written++ == 0) SignalReady(o);
        const ULONGLONG now = GetTickCount64();
        // Counted from the due time, not from now, so delays do not add up. When writing falls
        // behind, frames follow without sleeping until the schedule is met again.
        const ULONGLONG next = due + o.intervalMs;
        // Leaves before sleeping, so nothing waits after the last frame.
        if (next > end) break;
        if (next > now) Sleep(DWORD(next - now));
    }
    // At least one frame has been written here, so written - 1 cannot wrap.
    std::printf("qz_test_writer: served %u frame(s) %dx%d, stamps %lld..%lld\n", written, o.width,
                o.height, static_cast<long long>(o.stamp),
                static_cast<long long>(o.stamp + int64_t(written - 1) * step));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are checked before the channel is opened, so a bad command line touches no shared
    // object. Exit code 2 marks wrong usage, 1 a failed operation.
    if (!ParseArgs(argc, argv, &o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    qz::WriterChannel channel;
    const HRESULT hr = channel.Open();
    if (FAILED(hr)) return Fail("opening the channel", hr);

    // ParseArgs has refused unknown modes, so whatever passes these tests is signal, which sets
    // the event even with --no-signal.
    if (o.mode == "write") return Write(channel, o);
    if (o.mode == "raw") return Raw(channel, o);
    if (o.mode == "hold") return Hold(channel, o);
    if (o.mode == "abandon") return Abandon(channel, o);
    if (o.mode == "serve") return Serve(channel, o);
    // signal
    if (!channel.Signal()) return Fail("setting the event", HRESULT_FROM_WIN32(GetLastError()));
    std::printf("qz_test_writer: signalled\n");
    return 0;
}
