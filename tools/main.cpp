// The comport command: a demo, a terminal, a status report and a port list,
// all built on the ComPort class as any client would use it.
#include "command_line.h"
#include "commands.h"

#include <comport.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char* const kUsage = R"(usage: comport COMMAND [options]

  demo [--pty]          a scripted session with the built-in virtual modem
  term PORT [options]   an interactive terminal on PORT
  status PORT           line settings and modem lines of PORT
  list [--json]         the COM names and the serial devices present, described

PORT is COMn, a device name (ttyUSB0) or path, \PIPE\name, a socket path, or
a port server's rfc2217://HOST:PORT or tcp://HOST:PORT.
"comport COMMAND --help" tells more; "comport --version" gives the versions.
)";

struct Command {
    std::string_view name;
    int (*run)(tool::Args);
};

const Command kCommands[] = {
    {"demo", tool::runDemo},
    {"term", tool::runTerm},
    {"status", tool::runStatus},
    {"list", tool::runList},
};

int dispatch(std::string_view command, tool::Args rest) {
    for (const Command& c : kCommands) {
        if (c.name != command) continue;
        try {
            return c.run(rest);
        } catch (const tool::RefusedInput& e) {
            // Names the file (and the line); --help would not help.
            std::fprintf(stderr, "comport %s: %s\n", std::string(command).c_str(), e.what());
            return tool::kExitUsage;
        } catch (const tool::UsageError& e) {
            std::fprintf(stderr, "comport %s: %s (see comport %s --help)\n",
                         std::string(command).c_str(), e.what(), std::string(command).c_str());
            return tool::kExitUsage;
        }
    }
    std::fprintf(stderr, "comport: unknown command \"%s\" (see comport --help)\n",
                 std::string(command).c_str());
    return tool::kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    // Line by line, so a transcript interleaves with standard error in order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A peer that goes away is noticed by the calls that talk to it.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return tool::kExitUsage;
    }
    const std::string_view first = args[0];
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(kUsage, stdout);
        return tool::kExitOk;
    }
    if (first == "--version") {
        std::printf("comport %s (ComPort library %d.%d)\n", COMPORT_TOOL_VERSION,
                    ComPort_MajorVersion, ComPort_MinorVersion);
        return tool::kExitOk;
    }
    try {
        return dispatch(first, tool::Args(args).subspan(1));
    } catch (const tool::Failure& e) {
        std::fprintf(stderr, "comport: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "comport: %s\n", e.what());
    }
    return tool::kExitFailure;
}
