// The console table of Google Benchmark, keeping the median of every benchmark so that a run can
// end with ratios of medians taken side by side.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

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
};

}  // namespace qz_bench
