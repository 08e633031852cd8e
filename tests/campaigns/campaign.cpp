// Long runs against the built QZCapture.dll under Wine: many Run/Stop cycles while a writer
// streams, many create/release cycles, reconnections at changing sizes, several processes
// creating cameras at once, and two cameras in two processes fed by one writer. Each watches
// its own handles and committed memory and runs under a watchdog, so a leak fails it and a hang
// ends it with a message.
//
// The same program is its own second process: `--child churn N` creates and releases N cameras,
// `--child stream S` streams S seconds and checks every sample, and `--soak MINUTES` is the soak
// (tools/soak.sh). The test writer's path is always the last argument.
#include <dshow.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/video_format.h"
#include "picture/letterbox.h"
#include "tests/campaigns/camera_graph.h"
#include "tests/campaigns/probe.h"
#include "tests/campaigns/soak.h"
#include "tests/support/test_writer.h"

namespace qz_test {
namespace {

constexpr wchar_t kVendorKey[] = L"software\\VANTORIX";
constexpr wchar_t kCounterKey[] = L"software\\VANTORIX\\OrvenakJimaku";
constexpr wchar_t kCounterValue[] = L"CameraStartup";

// Handles and memory may settle during the first cycles (Wine's own caches, the heap growing
// to its working size); after that they must stay flat. The bounds are fixed, so any growth in
// proportion to the cycles exceeds them long before the end.
constexpr int kWarmupCycles = 50;
constexpr int kHandleSlack = 4;
constexpr uint64_t kMemorySlack = 2u << 20;

using qz_test::Handle;

void PrintUsage(const char* what, const Usage& u) {
    std::printf("  %-6s handles %d, private committed %llu KB\n", what, u.handles,
                static_cast<unsigned long long>(u.privateBytes / 1024));
}

void ExpectFlat(const Usage& warm, const Usage& end) {
    EXPECT_LE(end.handles, warm.handles + kHandleSlack);
    EXPECT_LE(end.privateBytes, warm.privateBytes + kMemorySlack);
}

bool ReadCounter(DWORD* value) {
    DWORD bytes = sizeof *value;
    return RegGetValueW(HKEY_CURRENT_USER, kCounterKey, kCounterValue, RRF_RT_REG_DWORD, nullptr,
                        value, &bytes) == ERROR_SUCCESS;
}

void MakeCounter(DWORD value) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kVendorKey);
    RegSetKeyValueW(HKEY_CURRENT_USER, kCounterKey, kCounterValue, REG_DWORD, &value, sizeof value);
}

std::wstring SelfPath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// A process this campaign started: ended by its handle when the campaign leaves early, so that
// a failed assertion leaves no writer serving or child streaming behind it.
class OwnedProcess {
  public:
    explicit OwnedProcess(Handle process) : m_process(std::move(process)) {}
    OwnedProcess(OwnedProcess&&) = default;
    ~OwnedProcess() { End(); }
    void End() {
        if (!m_process) return;
        if (WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(m_process.get(), 0);
            WaitForSingleObject(m_process.get(), 10000);
        }
        m_process.reset();
    }
    // The exit code once it has ended within the bound; DWORD(-1) if it did not.
    DWORD Wait(DWORD boundMs) {
        if (!m_process || WaitForSingleObject(m_process.get(), boundMs) != WAIT_OBJECT_0) {
            return DWORD(-1);
        }
        DWORD code = DWORD(-1);
        GetExitCodeProcess(m_process.get(), &code);
        return code;
    }
    explicit operator bool() const { return bool(m_process); }

  private:
    Handle m_process;
};

// Starts this program again as a child, the writer's path last as always.
Handle StartChild(const std::wstring& args) {
    std::wstring command =
        L"\"" + SelfPath() + L"\" --child " + args + L" \"" + qz_test::WriterPath() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!qz_test::StartProcess(command, FALSE, &startup, &info)) {
        ADD_FAILURE() << "cannot start a child, error " << GetLastError();
        return Handle();
    }
    CloseHandle(info.hThread);
    return Handle(info.hProcess);
}

class Campaign : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(m_com.hr()));
        ASSERT_FALSE(qz_test::WriterPath().empty()) << "the test writer's path must come last";
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kVendorKey); }

    qz::ComApartment m_com{COINIT_MULTITHREADED};
};

TEST_F(Campaign, ThousandRunStopCyclesWhileAWriterStreams) {
    constexpr int kCycles = 1000;
    Watchdog dog("run/stop cycles", 900000);
    qz::ComPtr<IBaseFilter> camera;
    ASSERT_EQ(CreateCamera(camera.put()), S_OK);
    SampleSink sink;
    CameraGraph graph;
    ASSERT_EQ(graph.Build(camera.get(), &sink), S_OK);
    ASSERT_EQ(graph.SelectCapability(0), S_OK);
    ASSERT_EQ(graph.Connect(), S_OK);
    sink.expectedLength = graph.ConnectedImageBytes();
    OwnedProcess writer(qz_test::StartWriter(L"serve --size 640x480 --interval 20 --duration 900"));
    ASSERT_TRUE(writer);

    const Usage start = Measure();
    Usage warm = start;
    double worstRun = 0, worstStop = 0;
    int cycles = 0;
    for (; cycles < kCycles; ++cycles) {
        if (cycles == kWarmupCycles) warm = Measure();
        const long before = sink.samples.load();
        double t = NowMs();
        ASSERT_EQ(graph.Run(), S_OK) << "cycle " << cycles;
        worstRun = std::max(worstRun, NowMs() - t);
        ASSERT_TRUE(sink.WaitBeyond(before, 10000)) << "no sample in cycle " << cycles;
        t = NowMs();
        ASSERT_EQ(graph.Stop(), S_OK) << "cycle " << cycles;
        worstStop = std::max(worstStop, NowMs() - t);
    }
    const Usage end = Measure();
    writer.End();
    std::printf("run/stop: %d cycles, %ld samples, worst Run %.1f ms, worst Stop %.1f ms\n", cycles,
                sink.samples.load(), worstRun, worstStop);
    PrintUsage("start", start);
    PrintUsage("warm", warm);
    PrintUsage("end", end);
    EXPECT_EQ(sink.wrongLength.load(), 0);
    EXPECT_EQ(graph.TakeStreamEnd(), 0) << "the stream ended by itself";
    ExpectFlat(warm, end);
    graph.Release();
}

TEST_F(Campaign, ThousandCreateReleaseCycles) {
    constexpr int kCycles = 1000;
    Watchdog dog("create/release cycles", 600000);
    // One camera lives throughout, as in an application that keeps its device list: the module
    // and Wine's COM state are then no part of the count.
    qz::ComPtr<IBaseFilter> keeper;
    ASSERT_EQ(CreateCamera(keeper.put()), S_OK);
    const Usage start = Measure();
    Usage warm = start;
    double worst = 0;
    int cycles = 0;
    for (; cycles < kCycles; ++cycles) {
        if (cycles == kWarmupCycles) warm = Measure();
        const double t = NowMs();
        qz::ComPtr<IBaseFilter> camera;
        ASSERT_EQ(CreateCamera(camera.put()), S_OK) << "cycle " << cycles;
        camera.reset();
        worst = std::max(worst, NowMs() - t);
    }
    const Usage end = Measure();
    std::printf("create/release: %d cycles, worst create+release %.1f ms\n", cycles, worst);
    PrintUsage("start", start);
    PrintUsage("warm", warm);
    PrintUsage("end", end);
    ExpectFlat(warm, end);
}

TEST_F(Campaign, ReconnectsAtChangingSizes) {
    constexpr int kCycles = 300;
    Watchdog dog("reconnections", 600000);
    struct Size {
        int capability;  // -1: SetFormat with the size below
        int32_t width, height;
    };
    const Size sizes[] = {
        {0, 640, 480},    {1, 800, 600},   {2, 1024, 768}, {3, 1280, 720},   {4, 1980, 1080},
        {-1, 641, 481},   {-1, 320, 240},  {-1, 1, 1},     {-1, 2000, 1000}, {-1, 161, 119},
        {-1, 3840, 2160}, {-1, 333, -250},  // top-down: refused, the pin writes bottom-up only
    };
    constexpr int kSizes = sizeof sizes / sizeof sizes[0];
    qz::ComPtr<IBaseFilter> camera;
    ASSERT_EQ(CreateCamera(camera.put()), S_OK);
    SampleSink sink;
    CameraGraph graph;
    ASSERT_EQ(graph.Build(camera.get(), &sink), S_OK);
    OwnedProcess writer(qz_test::StartWriter(L"serve --size 700x300 --interval 30 --duration 600"));
    ASSERT_TRUE(writer);

    const Usage start = Measure();
    Usage warm = start;
    double worst = 0;
    int cycles = 0, streamed = 0;
    for (; cycles < kCycles; ++cycles) {
        if (cycles == kWarmupCycles) warm = Measure();
        const Size& s = sizes[cycles % kSizes];
        SCOPED_TRACE(testing::Message()
                     << "cycle " << cycles << ", " << s.width << " x " << s.height);
        const double t = NowMs();
        if (s.capability >= 0) {
            ASSERT_EQ(graph.SelectCapability(s.capability), S_OK);
        } else if (s.height < 0) {
            EXPECT_EQ(graph.SetFormat(s.width, s.height, 666666), VFW_E_INVALIDMEDIATYPE);
            continue;
        } else {
            ASSERT_EQ(graph.SetFormat(s.width, s.height, 666666), S_OK);
        }
        ASSERT_EQ(graph.Connect(), S_OK);
        worst = std::max(worst, NowMs() - t);
        EXPECT_EQ(graph.ConnectedWidth(), s.width);
        EXPECT_EQ(graph.ConnectedHeight(), s.height);
        // Every so often the connection also streams: a sample of its image size arrives.
        if (cycles % 6 == 0 && s.height > 0) {
            sink.expectedLength = graph.ConnectedImageBytes();
            const long before = sink.samples.load();
            ASSERT_EQ(graph.Run(), S_OK);
            EXPECT_TRUE(sink.WaitBeyond(before, 10000));
            ASSERT_EQ(graph.Stop(), S_OK);
            ++streamed;
        }
        ASSERT_EQ(graph.Disconnect(), S_OK);
    }
    const Usage end = Measure();
    writer.End();
    std::printf("reconnect: %d cycles over %d sizes, %d streamed, worst format+connect %.1f ms\n",
                cycles, kSizes, streamed, worst);
    PrintUsage("start", start);
    PrintUsage("warm", warm);
    PrintUsage("end", end);
    EXPECT_EQ(sink.wrongLength.load(), 0);
    ExpectFlat(warm, end);
    graph.Release();
}

TEST_F(Campaign, EightProcessesCreatingCamerasKeepTheUsageCounter) {
    constexpr int kProcesses = 8;
    constexpr DWORD kStartValue = 5;
    Watchdog dog("eight processes", 300000);
    MakeCounter(kStartValue);
    const double t = NowMs();
    std::vector<OwnedProcess> children;
    for (int i = 0; i < kProcesses; ++i) children.emplace_back(StartChild(L"churn 40"));
    for (auto& child : children) {
        ASSERT_TRUE(child);
        EXPECT_EQ(child.Wait(240000), 0u);
    }
    DWORD value = 0;
    ASSERT_TRUE(ReadCounter(&value));
    std::printf("eight processes: %d x 40 cameras in %.0f ms, CameraStartup %lu -> %lu\n",
                kProcesses, NowMs() - t, static_cast<unsigned long>(kStartValue),
                static_cast<unsigned long>(value));
    EXPECT_EQ(value, kStartValue);
}

TEST_F(Campaign, TwoCamerasInTwoProcessesNeverShowATornFrame) {
    Watchdog dog("two cameras", 180000);
    constexpr wchar_t kReady[] = L"qz_campaign_writer_ready";
    Handle ready(CreateEventW(nullptr, TRUE, FALSE, kReady));
    OwnedProcess writer(qz_test::StartWriter(
        std::wstring(L"serve --size 400x240 --interval 15 --duration 60 --numbered --ready ") +
        kReady));
    ASSERT_TRUE(writer);
    ASSERT_EQ(WaitForSingleObject(ready.get(), 20000), WAIT_OBJECT_0);
    OwnedProcess first(StartChild(L"stream 6"));
    OwnedProcess second(StartChild(L"stream 6"));
    for (OwnedProcess* child : {&first, &second}) {
        ASSERT_TRUE(*child);
        EXPECT_EQ(child->Wait(120000), 0u);
    }
    writer.End();
}

// Checks that every sample shows exactly one writer frame: inside the letterbox every pixel
// carries the same frame number, outside it every byte is black. The initial 1 x 1 black frame
// (before the writer's first frame reached this camera) shows as all black.
class NumberedSink : public SampleSink {
  public:
    NumberedSink(int32_t outWidth, int32_t outHeight, int32_t srcWidth, int32_t srcHeight)
        : m_mask(size_t(qz::ImageSize(outWidth, outHeight))) {
        // The letterbox of a frame of this size, from the mapping itself: a white source.
        qz::Letterbox box{};
        qz::ComputeLetterbox(outWidth, outHeight, srcWidth, srcHeight, &box.scale, &box.xOffset,
                             &box.yOffset);
        std::vector<uint8_t> white(size_t(srcWidth) * size_t(srcHeight) * 3, 0xFF);
        const qz::SourcePicture src{white.data(), uint32_t(white.size()), srcWidth, srcHeight};
        const qz::OutputPicture out{m_mask.data(), m_mask.size(), outWidth, outHeight,
                                    qz::ImageStride(outWidth)};
        qz::MapPictureLiteral(box, src, out);
    }

    long black = 0, torn = 0, distinct = 0;

  protected:
    void Check(const BYTE* bytes, long length) override {
        if (size_t(length) != m_mask.size()) return;  // counted as a wrong length
        bool allBlack = true, one = true;
        bool haveValue = false;
        uint8_t value[3] = {};
        for (size_t i = 0; i < m_mask.size(); i += 3) {
            const bool inside = m_mask[i] != 0;
            if (bytes[i] | bytes[i + 1] | bytes[i + 2]) allBlack = false;
            if (!inside) {
                if (bytes[i] | bytes[i + 1] | bytes[i + 2]) one = false;
                continue;
            }
            if (!haveValue) {
                std::memcpy(value, bytes + i, 3);
                haveValue = true;
            } else if (std::memcmp(value, bytes + i, 3) != 0) {
                one = false;
            }
        }
        if (allBlack) {
            ++black;
            return;
        }
        if (!one) {
            ++torn;
            return;
        }
        // Blue, green, red: the frame number's high byte first.
        const long number = long(value[0]) << 16 | long(value[1]) << 8 | long(value[2]);
        if (number != m_last) ++distinct;
        m_last = number;
    }

  private:
    std::vector<uint8_t> m_mask;
    long m_last = -1;
};

// The checker itself, on pictures made with the mapping: it must tell one frame from a mix.
class NumberedSinkProbe : public NumberedSink {
  public:
    using NumberedSink::Check;
    using NumberedSink::NumberedSink;
};

std::vector<uint8_t> NumberedPicture(uint32_t number) {
    std::vector<uint8_t> frame(400 * 240 * 3);
    for (size_t k = 0; k < frame.size(); k += 3) {
        frame[k] = uint8_t(number);
        frame[k + 1] = uint8_t(number >> 8);
        frame[k + 2] = uint8_t(number >> 16);
    }
    qz::Letterbox box{};
    qz::ComputeLetterbox(640, 480, 400, 240, &box.scale, &box.xOffset, &box.yOffset);
    std::vector<uint8_t> out(qz::ImageSize(640, 480));
    qz::MapPictureLiteral(box, qz::SourcePicture{frame.data(), uint32_t(frame.size()), 400, 240},
                          qz::OutputPicture{out.data(), out.size(), 640, 480, 1920});
    return out;
}

TEST(NumberedFrames, OneFrameCountsAndAMixIsTorn) {
    NumberedSinkProbe sink(640, 480, 400, 240);
    const auto seven = NumberedPicture(7);
    const auto eight = NumberedPicture(0x010203);
    sink.Check(seven.data(), long(seven.size()));
    sink.Check(eight.data(), long(eight.size()));
    EXPECT_EQ(sink.distinct, 2);
    EXPECT_EQ(sink.torn, 0);

    // Half the rows from one frame, half from the next: what a copy racing a writer shows.
    auto mixed = seven;
    std::copy(eight.begin() + eight.size() / 2, eight.end(), mixed.begin() + mixed.size() / 2);
    sink.Check(mixed.data(), long(mixed.size()));
    EXPECT_EQ(sink.torn, 1);

    // A picture in the border is no letterboxed frame either.
    auto border = seven;
    border[0] = 7;
    sink.Check(border.data(), long(border.size()));
    EXPECT_EQ(sink.torn, 2);

    const std::vector<uint8_t> black(seven.size(), 0);
    sink.Check(black.data(), long(black.size()));
    EXPECT_EQ(sink.black, 1);
    EXPECT_EQ(sink.distinct, 2);
}

int ChildChurn(int cycles) {
    qz::ComApartment com(COINIT_MULTITHREADED);
    Watchdog dog("churn child", 200000);
    for (int i = 0; i < cycles; ++i) {
        qz::ComPtr<IBaseFilter> camera;
        if (CreateCamera(camera.put()) != S_OK) {
            std::printf("churn child: creation %d failed\n", i);
            return 1;
        }
    }
    return 0;
}

int ChildStream(int seconds) {
    qz::ComApartment com(COINIT_MULTITHREADED);
    Watchdog dog("stream child", DWORD(seconds) * 1000 + 60000);
    qz::ComPtr<IBaseFilter> camera;
    if (CreateCamera(camera.put()) != S_OK) return 10;
    NumberedSink sink(640, 480, 400, 240);
    CameraGraph graph;
    if (graph.Build(camera.get(), &sink) != S_OK || graph.SelectCapability(0) != S_OK ||
        graph.Connect() != S_OK) {
        return 11;
    }
    sink.expectedLength = graph.ConnectedImageBytes();
    if (graph.Run() != S_OK) return 12;
    Sleep(DWORD(seconds) * 1000);
    const HRESULT stopped = graph.Stop();
    const long ended = graph.TakeStreamEnd();
    graph.Release();
    const long samples = sink.samples.load();
    std::printf(
        "stream child %lu: %ld samples, %ld frames, %ld black, %ld torn, %ld wrong "
        "length\n",
        static_cast<unsigned long>(GetCurrentProcessId()), samples, sink.distinct, sink.black,
        sink.torn, sink.wrongLength.load());
    std::fflush(stdout);
    // Both cameras stream, each sees the writer's frames change, and none is ever torn.
    const bool ok = stopped == S_OK && ended == 0 && samples >= 20 && sink.distinct >= 3 &&
                    sink.torn == 0 && sink.wrongLength.load() == 0;
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace qz_test

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
        const int n = std::atoi(argv[3]);
        if (std::strcmp(argv[2], "churn") == 0) return qz_test::ChildChurn(n);
        if (std::strcmp(argv[2], "stream") == 0) return qz_test::ChildStream(n);
        return 2;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--soak") == 0) {
        return qz_test::Soak(std::atof(argv[2]));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
