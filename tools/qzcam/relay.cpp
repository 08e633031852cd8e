// qzcam relay: forwards the companion's frames from its channel (in this session) to the mirror
// (in Global\), where the virtual camera's media source, in Frame Server's session 0, reads them.
//
// It is a reader of the channel, not a camera: it opens only a channel that exists, never
// re-initialises it, never looks at the writer's auto-reset event (a signal it consumed would be
// lost to the DirectShow cameras of the session) and follows the frames by their stamps instead,
// at the pace the source wrote into the mirror. While no stream runs it holds no channel and
// only looks at the mirror's watch fields a few times a second; while one does it counts in
// "CameraStartup" as one camera alive.
//
// Stops on Ctrl+C, Ctrl+Break, the console's closing or the named event kStopEventName. One
// relay per session (kSingleRelayName); a second one says so and ends.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "channel/frame_copy.h"
#include "channel/frame_layout.h"
#include "channel/frame_section.h"
#include "filter/registry_counter.h"
#include "mirror/mirror_layout.h"
#include "mirror/mirror_section.h"
#include "tools/qzcam/commands.h"
#include "win32/owners.h"

namespace {

constexpr wchar_t kStopEventName[] = L"QZOrvenak_RelayStop";
constexpr wchar_t kSingleRelayName[] = L"QZOrvenak_Relay";
// While nobody watches: how often the mirror's watch fields are looked at.
constexpr DWORD kIdlePollMs = 250;
// A companion or mirror that could not be opened is tried again this often.
constexpr uint64_t kRetryMs = 1000;
// The longest wait for the companion's mutex in one pass: a companion that hangs while holding
// it costs one pass, and the mirror keeps the last frame meanwhile.
constexpr DWORD kChannelMutexWaitMs = 100;

HANDLE g_stop = nullptr;
HANDLE g_done = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
    SetEvent(g_stop);
    // A closing console ends the process when this returns: let the relay lower the counter
    // and leave the mirror first (the system allows a few seconds).
    WaitForSingleObject(g_done, 3000);
    return TRUE;
}

// Reads the stamp without the mutex, only to decide whether a copy is worth the lock; a torn
// read costs one needless copy. Volatile halves: the view is read-only, and no 64-bit atomic
// instruction of a 32-bit build may write to it.
int64_t PeekStamp(const uint8_t* view) noexcept {
    const auto* half = reinterpret_cast<const volatile uint32_t*>(view + qz::kSectionHeaderBytes +
                                                                  offsetof(qz::FrameHeader, stamp));
    const uint64_t low = half[0];
    const uint64_t high = half[1];
    return int64_t(low | (high << 32));
}

class Relay {
  public:
    Relay(HANDLE stop, uint32_t pid) noexcept : m_stop(stop), m_pid(pid) {}
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() { GoIdle(); }

    void Run() noexcept {
        for (;;) {
            const uint64_t now = GetTickCount64();
            DWORD waitMs = kIdlePollMs;
            if (OpenMirror(now)) {
                const qz::mirror::WatchState watch = qz::mirror::ReadWatch(m_mirror.Base(), now);
                if (watch.watched) {
                    Pass(now);
                    waitMs = qz::mirror::PassIntervalMs(watch.interval);
                } else {
                    GoIdle();
                }
            }
            if (WaitForSingleObject(m_stop, waitMs) != WAIT_TIMEOUT) return;
        }
    }

  private:
    bool OpenMirror(uint64_t now) noexcept {
        if (m_mirror) return true;
        if (m_mirrorTried && qz::mirror::TickDistance(m_mirrorTry, now) < kRetryMs) return false;
        m_mirrorTried = true;
        m_mirrorTry = now;
        if (FAILED(qz::mirror::OpenMirror(&m_mirror, qz::mirror::kMirrorName))) return false;
        if (!qz::mirror::IsOurLayout(m_mirror.Base(), m_mirror.bytes)) {
            std::printf("qzcam relay: the mirror has another layout or version; not writing it\n");
            std::fflush(stdout);
            m_mirror = qz::mirror::MirrorView{};
            return false;
        }
        std::printf("qzcam relay: mirror open\n");
        std::fflush(stdout);
        return true;
    }

    bool OpenChannel(uint64_t now) noexcept {
        if (m_channel) return true;
        if (m_channelTried && qz::mirror::TickDistance(m_channelTry, now) < kRetryMs) return false;
        m_channelTried = true;
        m_channelTry = now;
        std::unique_ptr<qz::ExistingChannel> channel(new (std::nothrow) qz::ExistingChannel());
        if (!channel || FAILED(channel->Open()) ||
            channel->ViewBytes() < qz::kSectionHeaderBytes + qz::kFrameHeaderBytes) {
            return false;
        }
        m_channel = std::move(channel);
        m_copyLength = 0;
        m_copy.reset();
        m_pending = qz::PendingWork{};
        return true;
    }

    void Pass(uint64_t now) noexcept {
        if (!m_counted) {
            RaiseUsageCounter();
            m_counted = true;
            std::printf("qzcam relay: watched\n");
            std::fflush(stdout);
        }
        uint8_t* mirror = m_mirror.Base();
        if (!qz::mirror::MayWrite(mirror, m_pid, now)) return;  // another session's relay
        if (!OpenChannel(now)) {
            // No companion: no frame, and the source shows black.
            if (m_forwarded || !m_wroteEmpty) {
                qz::mirror::WriteSlot(mirror, m_mirror.bytes, nullptr, 0, now, m_pid);
                m_wroteEmpty = true;
                m_forwarded = false;
            } else {
                qz::mirror::Beat(mirror, now, m_pid);
            }
            return;
        }
        const uint8_t* view = m_channel->View();
        qz::FrameView frame{};
        // The view is mapped for reading; ReadNewest writes to it only for an initialisation
        // owed by a camera's opening, which this reader never owes (m_pending.initialise stays
        // false).
        const qz::ReadNewestResult result = qz::ReadNewest(
            [&] { return m_forwarded && PeekStamp(view) != m_lastStamp; },
            [&] { return YCCritSection(m_channel->Mutex(), kChannelMutexWaitMs, m_stop); },
            const_cast<uint8_t*>(view), m_channel->ViewBytes(), m_copy, m_copyLength, m_pending,
            frame);
        const bool newFrame =
            result == qz::ReadNewestResult::kRefreshed || result == qz::ReadNewestResult::kIgnored;
        const bool firstFrame = !m_forwarded && result != qz::ReadNewestResult::kBusy;
        if (newFrame || firstFrame) {
            // ViewOfCopy handed out the copy (or the initial black frame): header + pixels.
            WritePayload(frame, now);
            m_lastStamp = frame.header.stamp;
            m_forwarded = true;
            m_wroteEmpty = false;
        } else {
            qz::mirror::Beat(mirror, now, m_pid);
        }
    }

    void WritePayload(const qz::FrameView& frame, uint64_t now) noexcept {
        // The pixels follow the header in the copy; the initial frame is one block too.
        const uint8_t* payload = frame.pixels - qz::kFrameHeaderBytes;
        const uint32_t length = qz::kFrameHeaderBytes + frame.pixelBytes;
        qz::mirror::WriteSlot(m_mirror.Base(), m_mirror.bytes, payload, length, now, m_pid);
    }

    void GoIdle() noexcept {
        if (!m_counted) return;
        if (m_mirror) qz::mirror::Leave(m_mirror.Base(), m_mirror.bytes, m_pid);
        m_channel.reset();
        m_copy.reset();
        m_copyLength = 0;
        m_forwarded = false;
        m_wroteEmpty = false;
        m_channelTried = false;
        LowerUsageCounter();
        m_counted = false;
        std::printf("qzcam relay: idle\n");
        std::fflush(stdout);
    }

    HANDLE m_stop;
    uint32_t m_pid;
    qz::mirror::MirrorView m_mirror;
    bool m_mirrorTried = false;
    uint64_t m_mirrorTry = 0;
    std::unique_ptr<qz::ExistingChannel> m_channel;
    bool m_channelTried = false;
    uint64_t m_channelTry = 0;
    std::unique_ptr<uint8_t[]> m_copy;
    uint32_t m_copyLength = 0;
    qz::PendingWork m_pending;
    int64_t m_lastStamp = 0;
    bool m_forwarded = false;   // the mirror holds a frame of the channel as it now stands
    bool m_wroteEmpty = false;  // the mirror says "no frame"
    bool m_counted = false;     // this relay counts in CameraStartup
};

}  // namespace

int qzcam::RelayCommand(const qzcam::Args& args) {
    if (!args.empty()) {
        std::fputs("usage: qzcam relay\n", stderr);
        return qzcam::kUsage;
    }
    qz::UniqueHandle single(CreateMutexW(nullptr, TRUE, kSingleRelayName));
    if (!single || GetLastError() == ERROR_ALREADY_EXISTS) {
        std::fputs("qzcam relay: another relay runs in this session\n", stderr);
        return qzcam::kFailed;
    }
    qz::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, kStopEventName));
    qz::UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop || !done) {
        std::fprintf(stderr, "qzcam relay: cannot create its events (%lu)\n", GetLastError());
        return qzcam::kFailed;
    }
    g_stop = stop.get();
    g_done = done.get();
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // Started from the logon's Run entry, the relay gets a console of its own, which would stay on
    // the user's screen for the whole session. It hides that window but keeps the console, so
    // logoff and shutdown still reach OnConsoleEvent and the counter goes down. A console that
    // other processes share (a prompt the user typed the command into) stays as it is.
    DWORD attached[2] = {};
    if (GetConsoleProcessList(attached, 2) == 1) {
        const HWND window = GetConsoleWindow();
        if (window != nullptr) ShowWindow(window, SW_HIDE);
    }
    std::printf("qzcam relay: running\n");
    std::fflush(stdout);
    {
        Relay relay(stop.get(), GetCurrentProcessId());
        relay.Run();
    }
    std::printf("qzcam relay: stopped\n");
    std::fflush(stdout);
    SetEvent(done.get());
    ReleaseMutex(single.get());
    return 0;
}
