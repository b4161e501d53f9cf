// Running the comport command in tests as a user runs it: as a child
// process with its output captured, or on a real pseudo-terminal whose
// master side plays the keyboard and the screen.
#pragma once

#include "pty_pair.h"
#include "sanitizers.h"
#include "unix_socket_peer.h"
#include "virtual_modem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tooltest {

using namespace std::chrono_literals;
using testsupport::PtyPair;
using testsupport::TempDir;
using testsupport::UnixSocketPeer;

constexpr auto kRunTimeout = 60s; // generous: sanitizer builds on a busy machine

using testsupport::sanitizedBuild;

// The tool under test: $COMPORT_TOOL, else the path the build gives, else
// ../tools/comport beside this test's directory.
inline std::string toolPath() {
    if (const char* env = std::getenv("COMPORT_TOOL")) return env;
#ifdef COMPORT_TOOL
    return COMPORT_TOOL;
#else
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::filesystem::path dir =
        std::filesystem::path(std::string(self, n > 0 ? n : 0)).parent_path();
    return (dir / ".." / "tools" / "comport").string();
#endif
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Everything exec needs, prepared before fork so that the child only calls
// async-signal-safe functions.
struct ExecImage {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;

    std::string dir; // where the program starts; empty: here

    // program: the tool when empty, else a path (picocom, for comparisons).
    // The user's own profile file is never read: a [default] section of
    // theirs (another escape key, say) would change every session. A test
    // of profiles gives XDG_CONFIG_HOME itself.
    ExecImage(const std::vector<std::string>& args, Env env, const std::string& program = {},
              std::string startDir = {})
        : dir(std::move(startDir)) {
        bool configGiven = false;
        for (const auto& [k, v] : env)
            configGiven = configGiven || k == "XDG_CONFIG_HOME";
        if (!configGiven) env.emplace_back("XDG_CONFIG_HOME", "/nonexistent/comport-tests");
        strings.push_back(program.empty() ? toolPath() : program);
        strings.insert(strings.end(), args.begin(), args.end());
        const size_t argc = strings.size();
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [k, v] : env)
                replaced = replaced || k == key;
            if (!replaced) strings.push_back(entry);
        }
        for (const auto& [k, v] : env)
            strings.push_back(k + "=" + v);
        for (size_t i = 0; i < strings.size(); ++i)
            (i < argc ? argv : envp).push_back(strings[i].data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }
    [[noreturn]] void exec() const {
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
};

struct Result {
    int status = -1;
    std::string out;
    std::string err;
    bool timedOut = false;

    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Waits for the child, killing it after the time-out.
inline int reap(pid_t pid, std::chrono::milliseconds timeout, bool& timedOut) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(5000);
    }
    return status;
}

// A child with standard output and error on pipes and no input. start()
// returns at once, so that a test can play the peer while it runs.
class Child {
  public:
    // program: the tool when empty (see ExecImage).
    Child(const std::vector<std::string>& args, const Env& env = {},
          const std::string& program = {})
        : image_(args, env, program) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void start() {
        int out[2], err[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            image_.exec();
        }
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }

    Result finish(std::chrono::milliseconds timeout = kRunTimeout) {
        Result r;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (outFd_ >= 0 || errFd_ >= 0) {
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
            drain(fds[0], outFd_, r.out);
            drain(fds[1], errFd_, r.err);
        }
        r.status = reap(pid_, std::chrono::milliseconds(1000), r.timedOut);
        r.timedOut = r.timedOut || outFd_ >= 0 || errFd_ >= 0;
        pid_ = -1;
        for (int* fd : {&outFd_, &errFd_})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
        return r;
    }

  private:
    static void drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            into.append(buffer, static_cast<size_t>(n));
        else
            ::close(std::exchange(fd, -1));
    }

    ExecImage image_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
};

inline Result run(const std::vector<std::string>& args, const Env& env = {}) {
    Child child(args, env);
    child.start();
    return child.finish();
}

// The terminal settings of fd equal `before`, flag by flag.
inline ::testing::AssertionResult settingsAre(const termios& before, int fd) {
    termios now{};
    tcgetattr(fd, &now);
    if (now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag &&
        now.c_cflag == before.c_cflag && now.c_lflag == before.c_lflag &&
        cfgetospeed(&now) == cfgetospeed(&before) &&
        std::memcmp(now.c_cc, before.c_cc, sizeof now.c_cc) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << std::hex << "settings changed: iflag " << before.c_iflag << " -> " << now.c_iflag
           << ", oflag " << before.c_oflag << " -> " << now.c_oflag << ", cflag " << before.c_cflag
           << " -> " << now.c_cflag << ", lflag " << before.c_lflag << " -> " << now.c_lflag;
}

// The tool with a real pseudo-terminal as its controlling terminal, standard
// input, output and error. The test keeps a slave descriptor of its own to
// read the terminal's settings.
class TerminalSession {
  public:
    TerminalSession(const std::vector<std::string>& args, const Env& env = {},
                    const std::string& program = {}, const std::string& dir = {})
        : image_(args, env, program, dir) {
        tcgetattr(pty_.slave(), &before_);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int slave = ::open(pty_.slavePath().c_str(), O_RDWR);
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::close(slave);
            ::close(pty_.master());
            ::close(pty_.slave());
            image_.exec();
        }
    }
    ~TerminalSession() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // The test has reaped the process itself.
    void forget() { pid_ = -1; }
    void type(const std::string& keys) { pty_.write(keys); }
    // Types what the program takes within the time; the count taken.
    size_t typeWithin(const std::string& keys, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const int flags = ::fcntl(pty_.master(), F_GETFL);
        ::fcntl(pty_.master(), F_SETFL, flags | O_NONBLOCK);
        size_t done = 0;
        while (done < keys.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pty_.master(), POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::write(pty_.master(), keys.data() + done, keys.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
        }
        ::fcntl(pty_.master(), F_SETFL, flags);
        return done;
    }

    // Reads the screen until needle has appeared since the last call that found one.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t from = seen_;
        for (;;) {
            const size_t at = screen_.find(needle, from);
            if (at != std::string::npos) {
                seen_ = at + needle.size();
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Only the new bytes (and a needle's width before them) are searched again.
            from = std::max(
                from, screen_.size() >= needle.size() ? screen_.size() - needle.size() + 1 : 0);
            readScreen(50);
        }
    }

    // Whatever the screen has within timeoutMs, in one read.
    void readScreen(int timeoutMs) {
        pollfd p{pty_.master(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return;
        char buffer[65536];
        const ssize_t n = ::read(pty_.master(), buffer, sizeof buffer);
        if (n > 0) screen_.append(buffer, static_cast<size_t>(n));
    }

    // Waits for the end, reading the screen meanwhile (so the child never
    // blocks on a full terminal).
    int wait(std::chrono::milliseconds timeout = kRunTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                ADD_FAILURE() << "the tool did not end; screen:\n" << screen_;
                return -1;
            }
            readScreen(20);
        }
        pid_ = -1;
        // What it wrote last is still in the pty.
        const std::vector<uint8_t> rest = pty_.drain(50ms);
        screen_.append(rest.begin(), rest.end());
        return status;
    }

    const std::string& screen() const { return screen_; }

    // The terminal's settings now equal those before the tool started.
    ::testing::AssertionResult terminalRestored() const {
        return settingsAre(before_, pty_.slave());
    }

  private:
    PtyPair pty_;
    termios before_{};
    ExecImage image_;
    pid_t pid_ = -1;
    std::string screen_;
    size_t seen_ = 0;
};

inline std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline size_t lineCount(const std::string& s) {
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

using Clock = std::chrono::steady_clock;

inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon - start);
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return {};
}

#define REQUIRE_PROGRAM(name)                                                                      \
    if (findProgram(name).empty()) GTEST_SKIP() << name << " is not installed (see .ci/run)"

// A socat pty pair: the tool opens dir/a, the peer dir/b. stop() is the
// pair going away (both masters closed, the links removed); start() brings
// it back under the same names.
class SocatPair {
  public:
    explicit SocatPair(const std::string& dir) : a_(dir + "/a"), b_(dir + "/b") { start(); }
    ~SocatPair() { stop(); }

    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

    void start() {
        const std::string socat = findProgram("socat");
        const std::string left = "pty,raw,echo=0,link=" + a_;
        const std::string right = "pty,raw,echo=0,link=" + b_;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(socat.c_str(), "socat", left.c_str(), right.c_str(), nullptr);
            _exit(127);
        }
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && !(exists(a_) && exists(b_)))
            ::usleep(5000);
        ASSERT_TRUE(exists(a_) && exists(b_)) << "socat made no pair";
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // The peer's end, raw; -1 when it cannot be opened.
    int openPeer() const { return ::open(b_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

  private:
    static bool exists(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }
    std::string a_, b_;
    pid_t pid_ = -1;
};

// Everything the peer receives within the time, once it has been quiet.
inline std::string readPeer(int fd, std::chrono::milliseconds quiet, size_t atLeast = 0) {
    std::string got;
    const auto deadline = Clock::now() + 20s;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int wait = got.size() < atLeast ? 100 : static_cast<int>(quiet.count());
        if (::poll(&p, 1, wait) <= 0) {
            if (got.size() >= atLeast || Clock::now() >= deadline) return got;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

inline void writePeer(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

inline bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

} // namespace tooltest
