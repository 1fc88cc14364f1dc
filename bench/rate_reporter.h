// The console table of Google Benchmark, keeping one rate counter of every
// run besides, for the ratio lines a benchmark prints after the table.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

class rate_reporter_t : public benchmark::ConsoleReporter
{
public:
    // `counter`: "items_per_second" or "bytes_per_second". Runs are keyed by
    // their name, with `with_args` by "<name>/<arguments>".
    explicit rate_reporter_t(std::string counter, bool with_args = false)
        : counter_(std::move(counter))
        , with_args_(with_args)
    {
    }

    // The counter of every run that ended without an error.
    std::map<std::string, double> rates;

    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            auto it = run.counters.find(counter_);
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration && !run.error_occurred)
                rates[with_args_ ? run.run_name.function_name + "/" + run.run_name.args
                                 : run.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::string counter_;
    bool with_args_;
};
