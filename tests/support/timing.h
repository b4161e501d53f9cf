// Timing for tests: how long a call takes on the monotonic clock, what a
// plain DosSleep takes on this machine now (the yardstick that code which
// sleeps is held against, as a ratio formed within one run), the process's
// CPU time, and the gaps between the stamps of the virtual device's request log.
#pragma once

#include "os_services.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sys/resource.h>

namespace testsupport {

using Clock = std::chrono::steady_clock;

// Milliseconds the call takes.
template <typename F>
double msToRun(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The shortest of `tries` runs: a figure that a busy machine can only lengthen.
template <typename F>
double shortestMsToRun(int tries, F&& f) {
    double best = msToRun(f);
    for (int i = 1; i < tries; ++i)
        best = std::min(best, msToRun(f));
    return best;
}

// The longest of `tries` runs: the yardstick for a single timing of code
// that sleeps, since it shows how late this machine's sleeps end now.
template <typename F>
double longestMsToRun(int tries, F&& f) {
    double worst = msToRun(f);
    for (int i = 1; i < tries; ++i)
        worst = std::max(worst, msToRun(f));
    return worst;
}

// What a plain DosSleep(ms) takes here and now (the longest of `tries`): the
// machine's own figure for the sleeps a method under test makes.
inline double plainSleepMs(uint32_t ms, int tries = 1) {
    return longestMsToRun(tries, [&] { DosSleep(ms); });
}

// CPU time this process has used so far (user and system, all threads), in ms.
inline double processCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Milliseconds between two request-log stamps.
inline double msBetween(int64_t earlierNs, int64_t laterNs) {
    return static_cast<double>(laterNs - earlierNs) / 1e6;
}

} // namespace testsupport
