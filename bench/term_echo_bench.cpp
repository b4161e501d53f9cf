// Key to echo through a terminal program: comport term beside picocom, each
// on a pseudo-terminal of its own (its keyboard and screen), each on one end
// of a socat pty pair whose other end echoes every byte. One sample is the
// time from a key written to the keyboard until it shows on the screen.
//
//   comport_term_bench --tool PATH [--smoke] [--strict]
//
// Prints a markdown table; exit 1 with --strict when a program gave no echo.
#include "programs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace benchprog;
using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 1.5; // comport term's median at most 1.5x picocom's

// Reads until byte shows or the time is up.
bool waitForByte(int fd, char byte, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Recomputed on each pass, so a stream of other output can't stretch the wait beyond the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        // Accepts the byte anywhere in the chunk, so older output holding the same letter would
        // match; measure drains the screen first for that reason.
        if (std::memchr(buffer, byte, static_cast<size_t>(n))) return true;
    }
}

// quietMs is the length of silence that ends the loop, not a total limit: each chunk that arrives
// restarts the wait.
void drain(int fd, int quietMs) {
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, quietMs) > 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
}

struct Figures {
    bool ok = false;
    std::string error;
    double medianUs = 0;
    double p90Us = 0;
};

// The echo peer on the far end of the pair.
pid_t startEcho(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(1);
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode returns each byte at once and unchanged; line mode would hold keys back until a
    // newline.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) _exit(0);
        if (::write(fd, buffer, static_cast<size_t>(n)) != n) _exit(0);
    }
}

Figures measure(const std::vector<std::string>& argv, const std::string& portPath,
                const std::string& farPath, int samples) {
    Figures f;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        f.error = "no pty";
        return f;
    }
    const pid_t echo = startEcho(farPath);
    std::vector<std::string> args = argv;
    args.push_back(portPath);
    const pid_t program = spawn(args, slave);
    ::close(slave);
    drain(master, 700); // the banner, and the program settled
    std::vector<double> us;
    for (int i = 0; i < samples + 5; ++i) {
        const char key = static_cast<char>('a' + i % 26);
        const auto start = Clock::now();
        if (::write(master, &key, 1) != 1 || !waitForByte(master, key, 2000)) {
            f.error = "no echo within 2 s";
            break;
        }
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= 5) us.push_back(took); // the first few warm up
        ::usleep(2000);
    }
    const char quit[] = {0x01, 0x18}; // Ctrl-A Ctrl-X (picocom's exit; comport term's quit)
    [[maybe_unused]] const ssize_t n = ::write(master, quit, sizeof quit);
    end(program, SIGTERM);
    end(echo, SIGTERM);
    ::close(master);
    if (us.size() != static_cast<size_t>(samples)) return f;
    std::sort(us.begin(), us.end());
    f.ok = true;
    f.medianUs = us[us.size() / 2];
    f.p90Us = us[us.size() * 9 / 10];
    return f;
}

std::string row(const char* name, const Figures& f) {
    char line[200];
    if (!f.ok)
        std::snprintf(line, sizeof line, "| %s | MISS (%s) | | |\n", name, f.error.c_str());
    else
        std::snprintf(line, sizeof line, "| %s | %.0f | %.0f | |\n", name, f.medianUs, f.p90Us);
    return line;
}

} // namespace

int main(int argc, char** argv) {
    std::string tool;
    bool smoke = false;
    bool strict = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tool" && i + 1 < argc)
            tool = argv[++i];
        else if (a == "--smoke")
            smoke = true;
        else if (a == "--strict")
            strict = true;
        else {
            std::fprintf(stderr, "usage: comport_term_bench --tool PATH [--smoke] [--strict]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Both terminals as installed: no profile of the developer's reaches the tool.
    ::setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
    const int samples = smoke ? 30 : 300;
    const std::string socat = findProgram("socat");
    const std::string picocom = findProgram("picocom");
    std::printf("\n## Key to echo through a terminal program (socat pty pair, %d keys)\n\n"
                "| program | median µs | p90 µs | target |\n|---|---|---|---|\n",
                samples);
    if (socat.empty() || tool.empty()) {
        std::printf("| (not run: %s) | | | |\n", socat.empty() ? "socat missing" : "no --tool");
        return strict ? 1 : 0;
    }
    char dirTemplate[] = "/tmp/comport-term-bench-XXXXXX";
    const char* dir = ::mkdtemp(dirTemplate);
    if (!dir) return 1;
    const std::string a = std::string(dir) + "/a";
    const std::string b = std::string(dir) + "/b";
    const pid_t pair = spawn({socat, "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, -1);
    for (int i = 0; i < 500 && !(exists(a) && exists(b)); ++i)
        ::usleep(10000);

    const Figures ours = measure({tool, "term"}, a, b, samples);
    Figures theirs;
    theirs.error = "picocom not installed";
    if (!picocom.empty()) theirs = measure({picocom, "--quiet"}, a, b, samples);
    end(pair, SIGTERM);
    ::rmdir(dir);

    std::fputs(row("comport term", ours).c_str(), stdout);
    std::fputs(row("picocom", theirs).c_str(), stdout);
    if (ours.ok && theirs.ok) {
        const double ratio = ours.medianUs / theirs.medianUs;
        std::printf("| ratio (median) | %.2fx | | <= %.1fx picocom: %s |\n", ratio, kTargetRatio,
                    ratio <= kTargetRatio ? "met" : "MISSED");
    }
    return strict && !ours.ok ? 1 : 0;
}
