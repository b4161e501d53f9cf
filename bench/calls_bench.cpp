// Runs the Google Benchmark executable and takes the median of its repetitions.
#include "measurements.h"

#include <sys/wait.h>

#include <sstream>

namespace bench {

// Runs the Google Benchmark program named in the options as a child process and passes the median
// CPU time of each wanted benchmark to the reporter. Rows are matched by name as they arrive, and
// the child is reaped once its output ends or a line takes over 60 seconds.
void measureCalls(const Options& opt, Reporter& r) {
    if (opt.callbenchPath.empty())
        throw Failure("the call benchmark was not built (no Google Benchmark)");
    std::vector<std::string> argv = {
        opt.callbenchPath, "--benchmark_format=csv", "--benchmark_report_aggregates_only=true",
        opt.smoke ? "--benchmark_repetitions=3" : "--benchmark_repetitions=5",
        opt.smoke ? "--benchmark_min_time=0.02" : "--benchmark_min_time=0.3"};
    Spawned run = spawnProcess(argv);
    const std::pair<const char*, const char*> wanted[] = {
        {"BM_DispatchedIsOpen_median", "dispatched_ns"},
        {"BM_VirtualIsOpen_median", "virtual_ns"},
        {"BM_DirectIsOpen_median", "direct_ns"},
        {"BM_InlineCheckIsOpen_median", "inline_check_ns"},
        {"BM_GetByte_median", "getbyte_ns"},
    };
    std::string line;
    while (readLine(run.out.get(), line, 60)) {
        // name,iterations,real_time,cpu_time,time_unit,...
        std::vector<std::string> cells;
        std::stringstream in(line);
        std::string cell;
        while (std::getline(in, cell, ','))
            cells.push_back(cell);
        // Lines with fewer than five cells carry no result, and the code below reads cells 3 and
        // 4.
        if (cells.size() < 5) continue;
        std::string name = cells[0];
        // A quoted first cell such as "BM_GetByte_median" loses its quotes here, or it would match
        // no wanted name.
        if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
        for (const auto& [bench, key] : wanted)
            if (name == bench && cells[4] == "ns") r.set(key, std::stod(cells[3]));
    }
    int status = 0;
    waitpid(run.pid, &status, 0);
    // A benchmark that gave no row in nanoseconds fails the whole measurement.
    for (const auto& [bench, key] : wanted)
        if (!r.figures().count(key)) throw Failure(std::string("no result for ") + bench);
}

} // namespace bench
