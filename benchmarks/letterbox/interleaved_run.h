// What the picture benchmarks share: every kind of production registered for every case, run
// with the repetitions interleaved, and the median of each kept so that a run can end with
// ratios of medians taken side by side.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace qz_bench {

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    // Colour only on a terminal: the console reporter's closing colour reset would otherwise
    // stand in front of the first summary line that scripts look for.
    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;

    // The median of kind/name, NaN when it did not run (filtered out, or failed).
    double Median(const std::string& kind, const std::string& name) const {
        const auto it = medians.find(kind + "/" + name);
        return it == medians.end() ? std::nan("") : it->second;
    }
};

// kind/name for every kind and case, each 15 repetitions of at least 0.1 s, shown as aggregates.
template <typename Case, typename Fn, size_t kKinds, size_t kCases>
void RegisterEach(const std::pair<const char*, Fn> (&kinds)[kKinds], const Case (&cases)[kCases],
                  std::string (*name)(const Case&)) {
    for (const Case& c : cases) {
        for (const auto& [kind, fn] : kinds) {
            benchmark::RegisterBenchmark((std::string(kind) + "/" + name(c)).c_str(), fn, c)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.1)
                ->Repetitions(15)
                ->DisplayAggregatesOnly(true);
        }
    }
}

// Runs what the command line selects. The repetitions of all cases run in random order, so that
// the two sides of a ratio share the machine's state (other load, cache) rather than each
// getting its own stretch of time; the command line may still turn this off. False for an
// argument that Google Benchmark does not know.
inline bool RunInterleaved(int argc, char** argv, MedianReporter& reporter) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace qz_bench
