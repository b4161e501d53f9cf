// The subcommands of the comport command. Each takes the arguments after
// its name and returns the exit status; usage errors are thrown as
// UsageError and runtime failures as Failure (command_line.h).
#pragma once

#include <span>
#include <string_view>

namespace tool {

using Args = std::span<const std::string_view>;

int runDemo(Args args);
int runTerm(Args args);
int runStatus(Args args);
int runList(Args args);

extern const char* const kDemoUsage;
extern const char* const kTermUsage;
extern const char* const kStatusUsage;
extern const char* const kListUsage;

} // namespace tool
