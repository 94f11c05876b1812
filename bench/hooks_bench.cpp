// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbd_bench: the cost per frame of each bridge hook on each kind of frame, against the floor (a do-nothing
 * hook through the same call path), in one run.
 *
 *   lbd_bench [Google Benchmark flags] [--table=FILE] [--smoke]
 *
 * --table=FILE  writes one line per case: id, label, ns per frame, ratio to the floor, ns above the floor
 *               (tab-separated, with a header line), for docs/performance.md and its plot.
 * --smoke       runs every case once (one iteration), to show that each still takes the path it names;
 *               nothing is timed.
 *
 * With --benchmark_repetitions=N the median of the N runs is used for the table.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "cases.h"

namespace {

using lbdbench::kCaseCount;
using lbdbench::kCases;

void bm_case(benchmark::State &state, const lbdbench::Case *c)
{
    lbdbench::Prepared p;
    std::string err;
    if (!lbdbench::prepare(*c, &p, &err)) {
        state.SkipWithError(err.c_str());
        lbdbench::teardown(&p);
        return;
    }
    unsigned batch = 0;
    for (auto _ : state) {
        /* Reports pile up on the daemon's socket; empty it now and then, off the clock. */
        if (p.advance && ++batch == 128) {
            state.PauseTiming();
            lbdbench::drain(p);
            batch = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(lbdbench::run_frame(p));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    lbdbench::teardown(&p);
}

/* The console output as usual, and the per-case figures kept for the table of ratios. */
class TableReporter : public benchmark::ConsoleReporter {
public:
    explicit TableReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            std::string name = r.run_name.function_name;
            if (r.error_occurred) {
                errors_.push_back(name + ": " + r.error_message);
                continue;
            }
            if (r.run_type == Run::RT_Iteration)
                samples_[name].push_back(r.GetAdjustedRealTime());
            else if (r.aggregate_name == "median")
                medians_[name] = r.GetAdjustedRealTime();
        }
    }

    bool failed() const { return !errors_.empty(); }

    double ns(const std::string &id) const
    {
        auto m = medians_.find(id);
        if (m != medians_.end())
            return m->second;
        auto it = samples_.find(id);
        if (it == samples_.end() || it->second.empty())
            return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    void summary(const char *tablePath) const
    {
        for (const std::string &e : errors_)
            std::fprintf(stderr, "lbd_bench: case failed: %s\n", e.c_str());
        double floorNs = ns("floor");
        std::FILE *table = tablePath ? std::fopen(tablePath, "w") : nullptr;
        if (tablePath && !table)
            std::fprintf(stderr, "lbd_bench: cannot write %s\n", tablePath);
        if (table)
            std::fprintf(table, "id\tlabel\tns\tratio\tabove_floor_ns\n");
        std::printf("\n%-30s %10s %8s %12s\n", "case", "ns/frame", "x floor", "above floor");
        for (std::size_t i = 0; i < kCaseCount; i++) {
            double v = ns(kCases[i].id);
            if (v == 0)
                continue;
            double ratio = floorNs > 0 ? v / floorNs : 0;
            std::printf("%-30s %10.1f %8.2f %12.1f\n", kCases[i].id, v, ratio, v - floorNs);
            if (table)
                std::fprintf(table, "%s\t%s\t%.2f\t%.3f\t%.2f\n", kCases[i].id, kCases[i].label, v, ratio, v - floorNs);
        }
        if (table)
            std::fclose(table);
    }

private:
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, double> medians_;
    std::vector<std::string> errors_;
};

}  // namespace

int main(int argc, char **argv)
{
    const char *tablePath = nullptr;
    bool smoke = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (std::strncmp(argv[i], "--table=", 8) == 0)
            tablePath = argv[i] + 8;
        else if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);

    for (std::size_t i = 0; i < kCaseCount; i++) {
        auto *b = benchmark::RegisterBenchmark(kCases[i].id, bm_case, &kCases[i]);
        b->Unit(benchmark::kNanosecond);
        if (smoke)
            b->Iterations(1);
    }
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 2;

    TableReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!smoke)
        reporter.summary(tablePath);
    else
        reporter.summary(nullptr);
    return reporter.failed() ? 1 : 0;
}
