// Programs the terminal benchmarks run (comport term, picocom, socat,
// strace): found on PATH, started with a terminal or /dev/null as their
// standard streams, and ended.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace benchprog {

// The program's path on PATH, "" when it is not there.
std::string findProgram(const std::string& name);
// Runs argv; with terminal >= 0 as its controlling terminal and standard
// streams, else with /dev/null (standard error to errorFile when one is named).
pid_t spawn(const std::vector<std::string>& argv, int terminal, const std::string& errorFile = {});
// Sends sig, waits up to 3 s for the end, then kills and reaps.
void end(pid_t pid, int sig);
bool exists(const std::string& path);

} // namespace benchprog
