/*
 * Streams one camera for a given number of minutes while a second thread starts writer processes
 * one after another, each serving frames, holding the mutex, ending with it held or writing a bad
 * length. The calling thread polls the sink's sample counter and the graph's events, stops and
 * runs the graph again at intervals, and prints a line a minute. The two threads share one Driver:
 * the writer thread fills in its counts and current activity, and the polling thread reads them
 * and sets the stop flag. The result is 0 without failures, 1 with some and 2 if the camera or
 * graph could not be set up.
 */
#include "tests/campaigns/soak.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "tests/campaigns/camera_graph.h"
#include "tests/campaigns/probe.h"
#include "tests/support/owners.h"
#include "tests/support/test_writer.h"

namespace qz_test {

namespace {

// A stall is this long without a sample while the graph runs. Writers hold the mutex for up to
// five seconds on purpose; the camera is meant to keep delivering through that.
constexpr ULONGLONG kStallMs = 3000;
constexpr ULONGLONG kRestartEveryMs = 20000;
constexpr ULONGLONG kReportEveryMs = 60000;

// Atomic because the report reads them while the writer thread adds to them. The four kinds are
// counted before the launch, so a writer that failed to start is included.
struct WriterCounts {
    std::atomic<long> serve{0}, hold{0}, abandon{0}, hostile{0}, overran{0};
};

// Starts one writer without the test framework (the soak is no test) and waits, bounded.
void RunOneWriter(const std::wstring& args, DWORD boundMs, WriterCounts& counts) {
    std::wstring command = L"\"" + qz_test::WriterPath() + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // the writers' result lines would drown the report
    PROCESS_INFORMATION info{};
    if (!qz_test::StartProcess(command, FALSE, &startup, &info)) {
        // Without the pause, a launch that keeps failing would make the driver loop spin.
        Sleep(500);
        return;
    }
    CloseHandle(info.hThread);
    qz_test::Handle process(info.hProcess);
    // TerminateProcess only requests the end, hence the second wait: the next writer should not
    // start beside a dying one.
    if (WaitForSingleObject(process.get(), boundMs) != WAIT_OBJECT_0) {
        counts.overran.fetch_add(1);
        TerminateProcess(process.get(), 99);
        WaitForSingleObject(process.get(), 10000);
    }
}

enum class Doing { kNothing, kServe, kHold, kAbandon, kHostile };

// Lives on Soak's stack and is used by the writer thread, so Soak must join that thread before it
// returns.
struct Driver {
    std::atomic<bool> stop{false};
    WriterCounts counts;
    // What the writer of the moment does, for the report of a stall.
    std::atomic<Doing> doing{Doing::kNothing};
    // Stored before `doing` and read after it, so a newly seen activity never comes with an older
    // number. The other activities leave the previous value here, and Describe ignores it for
    // them.
    std::atomic<int> detail{0};  // serve: the interval; hold: the milliseconds
};

// Prints no line end, as the caller is in the middle of its stall line.
void Describe(Doing doing, int detail) {
    switch (doing) {
        case Doing::kServe:
            std::printf("serving a frame every %d ms", detail);
            return;
        case Doing::kHold:
            std::printf("holding the mutex for %d ms", detail);
            return;
        case Doing::kAbandon:
            std::printf("ending with the mutex held");
            return;
        case Doing::kHostile:
            std::printf("writing a hostile length");
            return;
        case Doing::kNothing:
            break;
    }
    std::printf("not started yet");
}

// The stop flag is looked at only between writers, so the thread ends after the current writer has
// ended or been terminated.
DWORD WINAPI DriveWriters(void* context) {
    Driver& d = *static_cast<Driver*>(context);
    std::mt19937 random(GetTickCount());
    const wchar_t* sizes[] = {L"640x480", L"1280x720",  L"1920x1080", L"1980x1080", L"333x250",
                              L"1x1",     L"2560x1440", L"3x3",       L"800x600"};
    // Both bounds are inclusive, hence the size minus one when indexing the array.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    while (!d.stop.load()) {
        // Out of 100 rolls, 0 to 69 serve, 70 to 84 hold, 85 to 94 abandon and 95 to 99 write a
        // bad length.
        const int roll = pick(0, 99);
        const std::wstring size = sizes[pick(0, int(std::size(sizes)) - 1)];
        const std::wstring stamp = std::to_wstring(pick(0, 1000000000));
        if (roll < 70) {
            const int seconds = pick(2, 8);
            const int interval = pick(10, 70);
            d.counts.serve.fetch_add(1);
            d.detail = interval;
            d.doing = Doing::kServe;
            RunOneWriter(L"serve --size " + size + L" --stamp " + stamp + L" --interval " +
                             std::to_wstring(interval) + L" --duration " +
                             std::to_wstring(seconds) + (pick(0, 1) ? L" --vary" : L""),
                         DWORD(seconds) * 1000 + 30000, d.counts);
        } else if (roll < 85) {
            // The range reaches past kStallMs: a camera that delivered nothing during a 4500 ms
            // hold would be reported as stalled.
            const int ms = pick(500, 5000);
            d.counts.hold.fetch_add(1);
            d.detail = ms;
            d.doing = Doing::kHold;
            RunOneWriter(L"hold " + std::to_wstring(ms), 40000, d.counts);
        } else if (roll < 95) {
            d.counts.abandon.fetch_add(1);
            d.doing = Doing::kAbandon;
            RunOneWriter(L"abandon --write --size " + size + L" --stamp " + stamp, 30000, d.counts);
        } else {
            d.counts.hostile.fetch_add(1);
            d.doing = Doing::kHostile;
            RunOneWriter(
                L"raw " + std::to_wstring(pick(0, 1) ? 0x7FFFFFFF : 15) + L" --size " + size, 30000,
                d.counts);
        }
    }
    return 0;
}

}  // namespace

int Soak(double minutes) {
    // Declared first so that it is destroyed last, after the camera and graph pointers, on the
    // early returns too.
    qz::ComApartment com(COINIT_MULTITHREADED);
    const ULONGLONG duration = ULONGLONG(minutes * 60000.0);
    // Generous: one Stop may be slow, but the whole soak must end.
    Watchdog dog("soak", DWORD(duration + 300000));
    qz::ComPtr<IBaseFilter> camera;
    if (CreateCamera(camera.put()) != S_OK) {
        std::printf("soak: the camera cannot be created\n");
        return 2;
    }
    // Declared before the graph so that it outlives it; its AddRef and Release keep no count.
    SampleSink sink;
    CameraGraph graph;
    if (graph.Build(camera.get(), &sink) != S_OK || graph.SelectCapability(4) != S_OK ||
        graph.Connect() != S_OK) {
        std::printf("soak: the graph cannot be built\n");
        return 2;
    }
    // Known only once connected, and set before Run so that the first sample is already checked.
    sink.expectedLength = graph.ConnectedImageBytes();
    std::printf("soak: %.1f minutes at %d x %d, a line a minute\n", minutes,
                int(graph.ConnectedWidth()), int(graph.ConnectedHeight()));
    std::fflush(stdout);

    Driver driver;
    HANDLE thread = CreateThread(nullptr, 0, DriveWriters, &driver, 0, nullptr);

    long failures = 0, stalls = 0, aborts = 0, runStopFailures = 0;
    double worstStop = 0, minuteWorstStop = 0;
    const ULONGLONG begin = GetTickCount64();
    ULONGLONG lastRestart = begin, lastReport = begin, lastSampleAt = begin;
    long lastSamples = 0, reportedSamples = 0;
    bool stalled = false;
    // A failure here is counted and the soak goes on; the missing samples then show as a stall as
    // well.
    if (graph.Run() != S_OK) ++runStopFailures;
    const Usage start = Measure();
    std::printf("soak   0:00  handles %d, private committed %llu KB\n", start.handles,
                static_cast<unsigned long long>(start.privateBytes / 1024));
    std::fflush(stdout);
    for (;;) {
        Sleep(100);
        const ULONGLONG now = GetTickCount64();
        const long samples = sink.samples.load();
        if (samples != lastSamples) {
            lastSamples = samples;
            lastSampleAt = now;
            stalled = false;
        } else if (!stalled && now - lastSampleAt > kStallMs) {
            stalled = true;
            ++stalls;
            const Doing doing = driver.doing.load();
            const unsigned long at = static_cast<unsigned long>((now - begin) / 1000);
            std::printf("soak %3lu:%02lu  stall: no sample for %llu ms; the writer: ", at / 60,
                        at % 60, static_cast<unsigned long long>(now - lastSampleAt));
            Describe(doing, driver.detail.load());
            std::printf("\n");
            std::fflush(stdout);
        }
        if (graph.TakeStreamEnd() != 0) ++aborts;
        // Also entered when the time is up, so that the loop leaves with the graph stopped.
        if (now - lastRestart >= kRestartEveryMs || now - begin >= duration) {
            const double t = NowMs();
            if (graph.Stop() != S_OK) ++runStopFailures;
            const double stop = NowMs() - t;
            worstStop = std::max(worstStop, stop);
            minuteWorstStop = std::max(minuteWorstStop, stop);
            if (now - begin >= duration) break;
            if (graph.Run() != S_OK) ++runStopFailures;
            // Both clocks start after Run has returned, so a slow Stop or Run is not taken for a
            // stall.
            lastRestart = GetTickCount64();
            lastSampleAt = lastRestart;
        }
        if (now - lastReport >= kReportEveryMs) {
            const Usage u = Measure();
            // Recomputed from the totals each time, not added up. The time below splits 125
            // seconds into 2:05.
            failures = stalls + aborts + runStopFailures + sink.wrongLength.load();
            const unsigned long elapsedS = static_cast<unsigned long>((now - begin) / 1000);
            std::printf(
                "soak %3lu:%02lu  samples %ld (+%ld)  failures %ld (stalls %ld, ended %ld, "
                "run/stop %ld, wrong size %ld)  worst Stop %.1f ms (this minute %.1f)  "
                "handles %d  private %llu KB  writers: serve %ld hold %ld abandon %ld "
                "hostile %ld\n",
                elapsedS / 60, elapsedS % 60, samples, samples - reportedSamples, failures, stalls,
                aborts, runStopFailures, sink.wrongLength.load(), worstStop, minuteWorstStop,
                u.handles, static_cast<unsigned long long>(u.privateBytes / 1024),
                driver.counts.serve.load(), driver.counts.hold.load(), driver.counts.abandon.load(),
                driver.counts.hostile.load());
            std::fflush(stdout);
            reportedSamples = samples;
            minuteWorstStop = 0;
            lastReport = now;
        }
    }
    driver.stop = true;
    dog.SetPhase("soak: waiting for the last writer");
    // Unbounded by itself; the watchdog is the limit. A hold writer can take 40 s plus 10 s for
    // its termination, well within the five minutes of margin.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // Taken before the graph and camera are released, since the start figure includes them too.
    // Both figures are only printed and do not affect the result.
    const Usage end = Measure();
    graph.Release();
    camera.reset();
    failures = stalls + aborts + runStopFailures + sink.wrongLength.load();
    std::printf(
        "soak done: %ld samples in %.1f minutes, %ld failures (stalls %ld, ended %ld, "
        "run/stop %ld, wrong size %ld), worst Stop %.1f ms, handles %d -> %d, private "
        "committed %llu KB -> %llu KB, writers overrunning their bound %ld\n",
        sink.samples.load(), minutes, failures, stalls, aborts, runStopFailures,
        sink.wrongLength.load(), worstStop, start.handles, end.handles,
        static_cast<unsigned long long>(start.privateBytes / 1024),
        static_cast<unsigned long long>(end.privateBytes / 1024), driver.counts.overran.load());
    // Writers that overran their bound are printed but are not failures of the camera.
    return failures == 0 ? 0 : 1;
}

}  // namespace qz_test
