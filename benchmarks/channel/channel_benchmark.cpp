// The frame reader's refresh (reading the length, deciding, copying the payload into the private
// copy) next to a plain memcpy of the same bytes, and the cost of a read that finds no new frame.
// After the table it prints refresh / memcpy per size; the aim is at most 1.1.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel/frame_copy.h"
#include "channel/frame_rules.h"

namespace {

// The platform's lock is the named mutex; here one that is always free.
struct FreeLock {
    bool Held() const { return true; }
};

constexpr int64_t kSizes[] = {6415216, 11059216};  // 1980 x 1080 and 2560 x 1440 payloads

std::vector<uint8_t> SectionWithLength(uint32_t length) {
    std::vector<uint8_t> section(qz::kSectionBytes);
    qz::InitialiseSection(section.data(), section.size());
    std::memcpy(section.data() + 4, &length, sizeof length);
    for (size_t i = 24; i < 8 + size_t(length); ++i) section[i] = uint8_t(i * 31);
    return section;
}

// The opening's re-initialisation of the whole section: over a fresh (all-zero) section, which it
// reads but does not write, and over one that holds a frame of the given payload length.
void Initialise(benchmark::State& state) {
    const auto length = uint32_t(state.range(0));
    std::vector<uint8_t> section(qz::kSectionBytes);
    for (auto _ : state) {
        state.PauseTiming();
        if (length > 0) std::memset(section.data() + 8, 0x5A, length);
        state.ResumeTiming();
        qz::InitialiseSection(section.data(), section.size());
        benchmark::DoNotOptimize(section.data());
    }
}

void Refresh(benchmark::State& state) {
    const auto length = uint32_t(state.range(0));
    std::vector<uint8_t> section = SectionWithLength(length);
    std::unique_ptr<uint8_t[]> copy;
    uint32_t copyLength = 0;
    qz::PendingWork pending;
    qz::FrameView view{};
    // The first read allocates; every measured one is a signalled refresh in place.
    qz::ReadNewest([] { return true; }, [] { return FreeLock{}; }, section.data(), section.size(),
                   copy, copyLength, pending, view);
    for (auto _ : state) {
        qz::ReadNewest([] { return true; }, [] { return FreeLock{}; }, section.data(),
                       section.size(), copy, copyLength, pending, view);
        benchmark::DoNotOptimize(view);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

void Memcpy(benchmark::State& state) {
    const auto length = uint32_t(state.range(0));
    std::vector<uint8_t> section = SectionWithLength(length);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    std::memcpy(copy.get(), section.data() + 8, length);  // pages touched, as the reader's are
    for (auto _ : state) {
        std::memcpy(copy.get(), section.data() + 8, length);
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

void ReadNoNewFrame(benchmark::State& state) {
    std::vector<uint8_t> section = SectionWithLength(6415216);
    std::unique_ptr<uint8_t[]> copy;
    uint32_t copyLength = 0;
    qz::PendingWork pending;
    qz::FrameView view{};
    qz::ReadNewest([] { return false; }, [] { return FreeLock{}; }, section.data(), section.size(),
                   copy, copyLength, pending, view);
    for (auto _ : state) {
        qz::ReadNewest([] { return false; }, [] { return FreeLock{}; }, section.data(),
                       section.size(), copy, copyLength, pending, view);
        benchmark::DoNotOptimize(view);
    }
}

// Keeps the median time of each benchmark for the ratios after the table: the machine is shared,
// and one repetition can be hit by another process's memory traffic.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_None) {}  // plain text: the output usually goes to a log

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_seconds[run.run_name.function_name + "/" + run.run_name.args] =
                    run.GetAdjustedRealTime();
            }
        }
    }

    void PrintRatios() const {
        for (const int64_t size : kSizes) {
            const std::string suffix = "/" + std::to_string(size);
            const auto refresh = m_seconds.find("Refresh" + suffix);
            const auto memcpy = m_seconds.find("Memcpy" + suffix);
            if (refresh == m_seconds.end() || memcpy == m_seconds.end()) continue;
            std::printf("refresh / memcpy of %lld bytes (medians): %.3f\n",
                        static_cast<long long>(size), refresh->second / memcpy->second);
        }
    }

  private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

BENCHMARK(Refresh)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Memcpy)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(ReadNoNewFrame);
BENCHMARK(Initialise)->Arg(0)->Arg(kSizes[0])->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
