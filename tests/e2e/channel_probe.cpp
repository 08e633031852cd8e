// qz_channel_probe: the camera's side of the frame channel as a program of its own, so that a
// script can pair the camera's reader of one bitness with a writer of the other. It opens the
// channel the way every camera instance does (which re-initialises the section), prints "ready",
// waits for a frame other than the initial 1 x 1 black one and checks that the header and every
// pixel byte are what a writer of the test pattern stored with the given size, seed and stamp.
//
//   qz_channel_probe WxH SEED STAMP
//
// Exit code 0 when the frame matches; 1 with a line that says what differs.
#include <windows.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "channel/event_receiver.h"
#include "tools/test_writer/pattern.h"

namespace {

constexpr DWORD kWaitForFrameMs = 60000;
constexpr DWORD kMutexWaitMs = 1000;

struct ReceiverDeleter {
    void operator()(IReceiver* receiver) const noexcept { receiver->Destroy(); }
};

int Fail(const char* what) {
    std::printf("qz_channel_probe: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int width = 0, height = 0;
    char tail = 0;
    if (argc != 4 || std::sscanf(argv[1], "%dx%d%c", &width, &height, &tail) != 2 || width < 1 ||
        height < 1) {
        std::fputs("usage: qz_channel_probe WxH SEED STAMP\n", stderr);
        return 2;
    }
    const auto seed = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const int64_t stamp = std::strtoll(argv[3], nullptr, 10);

    std::unique_ptr<EventReceiver, ReceiverDeleter> receiver(new (std::nothrow) EventReceiver);
    if (!receiver) return Fail("out of memory");
    if (FAILED(receiver->OpenChannel())) return Fail("the channel did not open");
    std::printf("ready\n");
    std::fflush(stdout);

    const ULONGLONG deadline = GetTickCount64() + kWaitForFrameMs;
    qz::FrameHeader header{};
    const BYTE* pixels = nullptr;
    UINT32 pixelBytes = 0;
    for (;;) {
        if (FAILED(receiver->ReadFrame(&header, &pixels, &pixelBytes, nullptr, kMutexWaitMs)))
            return Fail("ReadFrame failed");
        if (header.width != 1 || header.height != 1) break;
        receiver->ReleaseFrame(pixels);
        if (GetTickCount64() > deadline) return Fail("no frame came");
        Sleep(10);
    }
    std::printf("qz_channel_probe: read %" PRId32 "x%" PRId32 " stamp %" PRId64
                ", %u pixel bytes\n",
                header.width, header.height, header.stamp, pixelBytes);
    if (header.width != width || header.height != height) return Fail("the size differs");
    if (header.stamp != stamp) return Fail("the stamp differs");
    const uint64_t want = uint64_t(width) * uint64_t(height) * 3u;
    if (pixels == nullptr || pixelBytes < want) return Fail("fewer pixel bytes than the size says");
    for (uint64_t k = 0; k < want; ++k) {
        const uint64_t pixel = k / 3;
        const uint8_t expected =
            qz::PatternByte(uint32_t(pixel % uint64_t(width)), uint32_t(pixel / uint64_t(width)),
                            uint32_t(k % 3), seed);
        if (pixels[k] != expected) {
            std::printf("qz_channel_probe: byte %" PRIu64 " is %u, the pattern's is %u\n", k,
                        pixels[k], expected);
            return 1;
        }
    }
    receiver->ReleaseFrame(pixels);
    std::printf("qz_channel_probe: header and all %" PRIu64 " pixel bytes match\n", want);
    return 0;
}
