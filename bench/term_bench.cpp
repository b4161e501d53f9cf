// comport term beside picocom as programs, each on a pseudo-terminal of its
// own (its keyboard and screen) and on one end of a socat pty pair: the time
// a paste takes to reach the far end, and the system calls the program makes
// per byte it sends (a paste) and per byte it receives (bytes one at a time,
// shown on its screen), counted by strace attached after the program has
// started and detached before it ends.
#include "measurements.h"
#include "programs.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench {

namespace {

using namespace benchprog;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads what fd has within quietMs, and on until it is quiet that long.
std::string drain(int fd, int quietMs) {
    std::string out;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (::poll(&p, 1, quietMs) <= 0) return out;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

void makeRaw(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

// Printable bytes that no terminal maps or takes for a command.
std::string pasteText(size_t size) {
    std::string text(size, ' ');
    uint32_t x = 12345;
    for (char& c : text) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return text;
}

// A socat pty pair, a terminal program on one end and its keyboard and
// screen on a pty of this process's; the far end is opened raw.
class Stage {
  public:
    Stage(const TermProgram& program) {
        char dirTemplate[] = "/tmp/comport-term-bench-XXXXXX";
        if (!::mkdtemp(dirTemplate)) throw Failure("no temporary directory");
        dir_ = dirTemplate;
        const std::string a = dir_ + "/a", b = dir_ + "/b";
        const std::string socat = findProgram("socat");
        if (socat.empty()) throw Failure("socat is not installed");
        pair_ = spawn({socat, "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, -1);
        for (int i = 0; i < 500 && !(exists(a) && exists(b)); ++i)
            ::usleep(10000);
        far_ = ::open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (far_ < 0) throw Failure("the socat pair did not come up");
        makeRaw(far_);
        int slave = -1;
        if (::openpty(&keyboard_, &slave, nullptr, nullptr, nullptr) != 0)
            throw Failure("no pty for the keyboard");
        ::fcntl(keyboard_, F_SETFL, O_NONBLOCK);
        std::vector<std::string> argv = program.argv;
        argv.push_back(a);
        program_ = spawn(argv, slave);
        ::close(slave);
        drain(keyboard_, 700); // the banner, and the program settled
    }
    ~Stage() {
        const char quit[] = {0x01, 0x18}; // Ctrl-A Ctrl-X: picocom's exit, comport term's quit
        [[maybe_unused]] const ssize_t n = ::write(keyboard_, quit, sizeof quit);
        end(program_, SIGTERM);
        end(pair_, SIGTERM);
        ::close(keyboard_);
        ::close(far_);
        ::unlink((dir_ + "/a").c_str());
        ::unlink((dir_ + "/b").c_str());
        ::rmdir(dir_.c_str());
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    pid_t program() const { return program_; }

    // Types text into the keyboard while taking what reaches the far end,
    // until all of it has (checked) or the time is up.
    void paste(const std::string& text, double timeout) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
        size_t typed = 0, received = 0;
        char buffer[65536];
        while (received < text.size()) {
            if (Clock::now() > deadline)
                throw Failure("the paste did not arrive: " + std::to_string(received) + " of " +
                              std::to_string(text.size()) + " bytes");
            pollfd p[2] = {{far_, POLLIN, 0}, {keyboard_, POLLIN, 0}};
            if (typed < text.size()) p[1].events |= POLLOUT;
            ::poll(p, 2, 100);
            if (p[1].revents & POLLIN) drain(keyboard_, 0); // the screen
            if (p[1].revents & POLLOUT) {
                const size_t chunk = std::min<size_t>(text.size() - typed, 4096);
                const ssize_t n = ::write(keyboard_, text.data() + typed, chunk);
                if (n > 0) typed += static_cast<size_t>(n);
            }
            if (!(p[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(far_, buffer, sizeof buffer);
            if (n <= 0) continue;
            if (received + static_cast<size_t>(n) > text.size() ||
                std::memcmp(buffer, text.data() + received, static_cast<size_t>(n)) != 0)
                throw Failure("the paste arrived changed");
            received += static_cast<size_t>(n);
        }
    }

    // Sends count bytes from the far end, gapMs apart, until each has shown
    // on the program's screen.
    void receive(int count, int gapMs, double timeout) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
        for (int i = 0; i < count; ++i) {
            const char byte = static_cast<char>('A' + i % 26);
            if (::write(far_, &byte, 1) != 1) throw Failure("the far end took no byte");
            for (bool shown = false; !shown;) {
                if (Clock::now() > deadline) throw Failure("received bytes did not show");
                pollfd p{keyboard_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                shown = drain(keyboard_, 0).find(byte) != std::string::npos;
            }
            ::usleep(static_cast<useconds_t>(gapMs) * 1000);
        }
    }

  private:
    std::string dir_;
    pid_t pair_ = -1, program_ = -1;
    int far_ = -1, keyboard_ = -1;
};

// strace attached to every thread of pid, counting; detached by count().
class CallCount {
  public:
    explicit CallCount(pid_t pid) {
        const std::string strace = findProgram("strace");
        if (strace.empty()) throw Failure("strace is not installed");
        char name[] = "/tmp/comport-term-bench-strace-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) throw Failure("no temporary file");
        ::close(fd);
        out_ = name;
        err_ = out_ + ".err";
        strace_ = spawn({strace, "-f", "-c", "-o", out_, "-p", std::to_string(pid)}, -1, err_);
        // Attached once it has said so for the main thread.
        for (int i = 0; i < 300 && readFile(err_).find("attached") == std::string::npos; ++i)
            ::usleep(10000);
        ::usleep(100000);
    }
    ~CallCount() {
        if (strace_ > 0) end(strace_, SIGINT);
        ::unlink(out_.c_str());
        ::unlink(err_.c_str());
    }
    CallCount(const CallCount&) = delete;
    CallCount& operator=(const CallCount&) = delete;

    // Detaches and gives the count of calls made meanwhile.
    double count() {
        end(std::exchange(strace_, -1), SIGINT);
        // "100.00    0.001234          12       345        6 total"
        std::istringstream in(readFile(out_));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string s; words >> s;)
                w.push_back(s);
            if (w.size() >= 5 && w.back() == "total") return std::stod(w[3]);
        }
        throw Failure("strace gave no count");
    }

  private:
    std::string out_, err_;
    pid_t strace_ = -1;
};

} // namespace

void measureTermPaste(const TermProgram& program, uint64_t bytes, double timeout, Reporter& r) {
    const std::string text = pasteText(bytes);
    Stage stage(program);
    const auto start = Clock::now();
    stage.paste(text, timeout);
    r.set("seconds", std::chrono::duration<double>(Clock::now() - start).count());
}

void measureTermCalls(const TermProgram& program, uint64_t sentBytes, int receivedBytes,
                      double timeout, Reporter& r) {
    Stage stage(program);
    {
        CallCount calls(stage.program());
        stage.paste(pasteText(sentBytes), timeout);
        r.set("calls_per_sent_byte", calls.count() / static_cast<double>(sentBytes));
    }
    CallCount calls(stage.program());
    stage.receive(receivedBytes, 2, timeout);
    r.set("calls_per_received_byte", calls.count() / receivedBytes);
}

TermProgram termProgram(const std::string& which) {
    if (which == "picocom") {
        const std::string picocom = findProgram("picocom");
        if (picocom.empty()) throw Failure("picocom is not installed");
        return {{picocom, "--quiet"}};
    }
    // As installed: no profile of the developer's reaches the tool.
    ::setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
    return {{COMPORT_TOOL_PATH, "term", "--quiet"}};
}

} // namespace bench
