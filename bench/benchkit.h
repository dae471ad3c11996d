#pragma once
// What the benchmarks that compare two ways of doing the same work share:
// interleaved repetitions (so a busy machine weighs on both sides alike), and
// a reporter that keeps each benchmark's fastest repetition for the ratio.

#include "host/failure.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace benchkit {

// The statistic the reporter reads: the fastest of a benchmark's repetitions.
inline double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Keeps the fastest repetition's real time (ms) of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min")
                ms[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // The ratio a / b of two benchmarks' fastest times; false when either is missing.
    bool ratio(const std::string& a, const std::string& b, double& aMs, double& bMs) const {
        const auto ia = ms.find(a);
        const auto ib = ms.find(b);
        if (ia == ms.end() || ib == ms.end() || ib->second <= 0) return false;
        aMs = ia->second;
        bMs = ib->second;
        return true;
    }
};

// Initialises Google Benchmark with interleaved repetitions unless the caller
// chose otherwise, runs every benchmark asked for and returns 0, or 1 when a
// benchmark raised a failure, 2 for arguments it does not know.
inline int runInterleaved(int argc, char** argv, RatioReporter& reporter) {
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool chosen = false;
    for (int i = 1; i < argc; ++i)
        chosen = chosen || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    if (!chosen) args.insert(args.begin() + 1, interleave);
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    try {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } catch (const host::Error& e) {
        std::fprintf(stderr, "error %d: %s\n", e.number(), qPrintable(e.description()));
        return 1;
    }
    return 0;
}

}  // namespace benchkit
