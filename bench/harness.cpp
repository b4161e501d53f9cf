/*
 * Runs each measurement in a forked child and brings its figures back to the parent as text lines
 * over a pipe. startIsolated forks the child and hands its body a Reporter, which writes a line
 * per figure; finishIsolated reads those lines until end of file or the deadline, then reaps the
 * child and its process group. The rest serves the bodies: descriptors that close themselves,
 * ptys, peer processes, a repeatable byte stream with its CRC, clocks and statistics. Helpers
 * throw Failure when a system call fails, and the child turns that into an error line.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace bench {

// ---- Isolated children ----------------------------------------------------

namespace {
// While this is negative, children keep the parent's standard error. It is read in the child just
// after the fork, so setting it affects only children started later.
int childLogFd = -1;

void writeLine(int fd, const std::string& line) {
    std::string text = line + "\n";
    writeAll(fd, text.data(), text.size());
}

// One line "error <text>" or "<key> <value>".
void parseLine(const std::string& line, Outcome& out) {
    // Only the first space splits the line, so an error text keeps its own spaces: "error the
    // bridge stalled" gives the key "error" and the value "the bridge stalled".
    auto space = line.find(' ');
    if (space == std::string::npos) return;
    std::string key = line.substr(0, space);
    std::string value = line.substr(space + 1);
    if (key == "error") {
        out.error = value;
        return;
    }
    out.figures[key] = std::strtod(value.c_str(), nullptr);
}
} // namespace

void setChildLog(int fd) {
    childLogFd = fd;
}

void becomeSubreaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Kills what is left of a child's process group (peers whose parent died) and
// reaps those that were handed to this process, for at most two seconds.
static void reapGroup(pid_t group) {
    // A negative pid addresses the whole group. Each peer reaped below leads straight to the next
    // waitpid, and the loop sleeps only while members exist that have not exited yet.
    kill(-group, SIGKILL);
    double deadline = nowSeconds() + 2;
    for (;;) {
        pid_t pid = waitpid(-group, nullptr, WNOHANG);
        if (pid < 0) return; // none left in the group
        if (pid == 0) {
            if (nowSeconds() >= deadline) return;
            sleepSeconds(0.002);
        }
    }
}

// Keeps the figure locally, for figures(), and sends it at once. The text has nine significant
// digits, so the parent sees 1/3 as 0.333333333. A key must not contain a space, since parseLine
// cuts at the first one.
void Reporter::set(const std::string& key, double value) {
    figures_[key] = value;
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    writeLine(fd_, key + " " + text);
}

double Outcome::get(const std::string& key) const {
    auto it = figures.find(key);
    return it == figures.end() ? std::nan("") : it->second;
}

Child startIsolated(const std::string& name, std::chrono::milliseconds timeout, Body body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    // Output still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (pid == 0) {
        setpgid(0, 0);
        close(fds[0]);
        if (childLogFd >= 0) dup2(childLogFd, STDERR_FILENO);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        Reporter reporter(fds[1]);
        int status = 0;
        try {
            body(reporter);
        } catch (const std::exception& e) {
            writeLine(fds[1], std::string("error ") + e.what());
            status = 1;
        }
        // _exit skips the exit handlers and static destructors inherited from the parent, and with
        // them the stdio flush, so the flush is done by hand.
        std::fflush(nullptr);
        _exit(status);
    }
    setpgid(pid, pid); // also from this side, so a kill can never miss the group
    // The parent must give up its copy of the write end; otherwise the read in finishIsolated
    // would never see end of file when the child exits.
    close(fds[1]);
    Child child;
    child.pid = pid;
    child.resultFd = fds[0];
    child.name = name;
    child.deadline = std::chrono::steady_clock::now() + timeout;
    return child;
}

Outcome finishIsolated(Child& child) {
    Outcome out;
    std::string pending;
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            child.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{child.resultFd, POLLIN, 0};
        // Waits at most a second at a time, which also keeps a long time limit within poll's int
        // argument. A wait that ends without data goes back to the deadline check.
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t n = read(child.resultFd, buf, sizeof buf);
        if (n <= 0) break; // the child closed its end: it is exiting
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A read can end in the middle of a line. After "seconds 1.5\ncpu_" the first figure is
        // stored and "cpu_" stays in pending until the rest arrives.
        while ((nl = pending.find('\n')) != std::string::npos) {
            parseLine(pending.substr(0, nl), out);
            pending.erase(0, nl + 1);
        }
    }
    int status = 0;
    if (!timedOut) {
        // The result pipe is closed; the exit itself must follow within the deadline.
        while (waitpid(child.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= child.deadline) {
                timedOut = true;
                break;
            }
            sleepSeconds(0.005);
        }
    }
    if (timedOut) {
        // The child leads its own group, so this also kills the peers it forked. Figures already
        // received stay in the outcome, and an error the child had reported is kept in place of
        // the time-out text.
        kill(-child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        out.ok = false;
        if (out.error.empty()) out.error = "timed out (killed)";
    } else if (WIFSIGNALED(status)) {
        out.ok = false;
        out.error = std::string("crashed: ") + strsignal(WTERMSIG(status));
    } else {
        out.ok = out.error.empty() && WEXITSTATUS(status) == 0;
        if (!out.ok && out.error.empty())
            out.error = "exit status " + std::to_string(WEXITSTATUS(status));
    }
    // Needed after a normal exit too: peers may outlive the child, and the group exists as long as
    // one of them does.
    reapGroup(child.pid);
    close(child.resultFd);
    child.resultFd = -1;
    return out;
}

Outcome runIsolated(const std::string& name, std::chrono::milliseconds timeout, Body body) {
    Child child = startIsolated(name, timeout, std::move(body));
    return finishIsolated(child);
}

// ---- Time and CPU ----------------------------------------------------------

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adds user and system time. The argument chooses whether the whole process or just the calling
// thread is counted.
static double rusageSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpuSeconds() {
    return rusageSeconds(RUSAGE_SELF);
}
double threadCpuSeconds() {
    return rusageSeconds(RUSAGE_THREAD);
}

void sleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The number starts after the six characters of "VmRSS:"; strtol skips the blanks before
        // it and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// ---- Descriptors ---------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
    // release leaves the source empty, so its destructor closes nothing, and reset closes whatever
    // this object held before.
    if (this != &o) reset(o.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

Pipe::Pipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of executed programs, but a forked peer still inherits
    // them. Each side has to close the end it does not use, or waitEof would wait on a writer that
    // is never going to write.
    if (pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe: " + std::string(strerror(errno)));
    r.reset(fds[0]);
    w.reset(fds[1]);
}

void Pipe::sendByte() {
    char c = 1;
    writeAll(w.get(), &c, 1);
}

bool Pipe::waitByte(double timeoutSeconds) {
    char c;
    return readExact(r.get(), &c, 1, timeoutSeconds);
}

// Discards what it reads and has no time limit; it also returns on a read error other than an
// interrupted call.
void Pipe::waitEof() {
    char buf[64];
    for (;;) {
        ssize_t n = read(r.get(), buf, sizeof buf);
        if (n == 0) return;
        if (n < 0 && errno != EINTR) return;
    }
}

static void makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) throw Failure("tcgetattr: " + std::string(strerror(errno)));
    cfmakeraw(&t);
    // A read blocks until at least one byte is there and then returns what is available, with no
    // timer between bytes.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        throw Failure("tcsetattr: " + std::string(strerror(errno)));
}

PtyPair openPty() {
    int m = -1, s = -1;
    char name[128];
    if (openpty(&m, &s, name, nullptr, nullptr) != 0)
        throw Failure("openpty: " + std::string(strerror(errno)));
    PtyPair pair;
    pair.master.reset(m);
    pair.slave.reset(s);
    pair.slavePath = name;
    // openpty takes no close-on-exec flag, so it is set afterwards on both descriptors.
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    makeRaw(s);
    return pair;
}

Fd openSlave(const std::string& path) {
    // O_NOCTTY keeps the pty from becoming the controlling terminal of this process.
    Fd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw Failure("open " + path + ": " + strerror(errno));
    makeRaw(fd.get());
    return fd;
}

bool writeAll(int fd, const void* data, size_t count) {
    auto p = static_cast<const char*>(data);
    // A write may take only part of the data, so the loop goes on from where it stopped.
    // Interrupted calls are repeated.
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool readExact(int fd, void* data, size_t count, double timeoutSeconds) {
    auto p = static_cast<char*>(data);
    // One deadline covers the whole count, however many reads it takes. On failure, bytes already
    // read are gone from the descriptor.
    double deadline = nowSeconds() + timeoutSeconds;
    while (count > 0) {
        // Rounds down to whole milliseconds, so with 0.4 ms left the call already counts as timed
        // out.
        int left = static_cast<int>((deadline - nowSeconds()) * 1000);
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t n = read(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// ---- Peer processes -----------------------------------------------------------------

pid_t forkPeer(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw Failure("fork: " + std::string(strerror(errno)));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. If it died
        // earlier, this process has already been given another parent, and the comparison with the
        // pid taken before the fork shows it.
        if (getppid() != parent) _exit(1);
        try {
            body();
        } catch (...) {
            // An exception must not leave this block, or the peer would go on running its copy of
            // the parent's code.
            _exit(1);
        }
        _exit(0);
    }
    return pid;
}

void reapPeer(pid_t pid) {
    if (pid <= 0) return;
    double deadline = nowSeconds() + 1.0;
    // Zero means the peer is still running. A peer blocked in waitEof exits in time only if the
    // caller has closed its write end first; otherwise it is killed after a second.
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (nowSeconds() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        sleepSeconds(0.002);
    }
}

Spawned spawnProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe: " + std::string(strerror(errno)));
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw Failure("fork: " + std::string(strerror(errno)));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The copy made by dup2 is not close-on-exec, so the program keeps its standard output
        // while both original pipe descriptors vanish at the exec.
        dup2(fds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so the first argument must be a usable path. It returns only
        // on failure; the caller then sees end of file on the pipe and exit status 127.
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    Spawned s;
    s.pid = pid;
    s.out.reset(fds[0]);
    return s;
}

bool readLine(int fd, std::string& line, double timeoutSeconds) {
    line.clear();
    double deadline = nowSeconds() + timeoutSeconds;
    char c;
    for (;;) {
        // Reads a byte at a time so that nothing past the newline is taken from the descriptor and
        // the next call starts at the next line. The time limit covers the whole line.
        if (!readExact(fd, &c, 1, deadline - nowSeconds())) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

std::map<std::string, std::string> parseWords(const std::string& line) {
    std::map<std::string, std::string> words;
    std::istringstream in(line);
    std::string key, value;
    // A last word without a partner is dropped: "a 1 b" gives only a=1. A repeated key keeps its
    // last value.
    while (in >> key >> value)
        words[key] = value;
    return words;
}

// ---- Checked data -------------------------------------------------------------------

namespace {
struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // t[s][i] is the effect of byte i followed by s zero bytes, each table derived from the
        // one before. This lets crc32Update look up eight bytes independently and combine them
        // with XOR.
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
const CrcTables& crcTables() {
    // Built on first use; C++ makes other threads wait while a local static is being initialised.
    static const CrcTables tables;
    return tables;
}
} // namespace

// Slicing-by-8: about a byte per cycle, so checking costs every path the same
// small share of its time.
uint32_t crc32Update(uint32_t crc, const void* data, size_t length) {
    const auto& t = crcTables().t;
    auto p = static_cast<const uint8_t*>(data);
    // The value is inverted on entry and again on return, so a result can be passed back in to
    // continue the same stream over several buffers.
    crc = ~crc;
    while (length >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // The running CRC is folded into the first four bytes. The first byte must land in the low
        // bits, so the loads rely on little-endian order; it uses t[7] because seven more bytes
        // follow it.
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    while (length--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

Pattern::Pattern() : bytes_((1u << 20) + 13) {
    // The start value must not be zero, since shifts and XORs would then yield zeros forever.
    // Being fixed, it gives every process the same bytes, so a receiver can check data without
    // being sent a copy.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : bytes_) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
}

const uint8_t* Pattern::at(uint64_t offset, size_t* length) const {
    // With a period of 1048589 bytes, offset 1048590 maps to start 1 and leaves 1048588 bytes
    // before the block wraps. Callers advance by the returned length and ask again.
    size_t start = static_cast<size_t>(offset % bytes_.size());
    *length = bytes_.size() - start;
    return bytes_.data() + start;
}

uint32_t Pattern::crcOf(uint64_t total) const {
    uint32_t crc = 0;
    for (uint64_t pos = 0; pos < total;) {
        size_t len;
        const uint8_t* p = at(pos, &len);
        len = static_cast<size_t>(std::min<uint64_t>(len, total - pos));
        crc = crc32Update(crc, p, len);
        pos += len;
    }
    return crc;
}

const Pattern& pattern() {
    static const Pattern p;
    return p;
}

bool writePattern(int fd, uint64_t total, size_t block) {
    for (uint64_t pos = 0; pos < total;) {
        size_t len;
        const uint8_t* p = pattern().at(pos, &len);
        // Each write ends at the block size, the end of the period or the end of the stream,
        // whichever comes first. The block size must be above zero, or the position would never
        // advance.
        len = static_cast<size_t>(std::min<uint64_t>({len, block, total - pos}));
        if (!writeAll(fd, p, len)) return false;
        pos += len;
    }
    return true;
}

std::string printableText(size_t length) {
    std::string text(length, ' ');
    uint32_t x = 12345;
    for (auto& c : text) {
        x = x * 1103515245u + 12345u;
        // The remainder is 0 to 94, so the highest character is 0x20 + 94 = 0x7E. The fixed seed
        // makes equal lengths give equal texts.
        char v = static_cast<char>(0x20 + (x >> 16) % 95); // 0x20..0x7E
        c = v == '^' ? '_' : v;
    }
    return text;
}

// ---- Statistics ----------------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    // Interpolates between the two nearest ranks. For 10, 20, 30, 40 and p = 0.5 the rank is 1.5,
    // so the result is 20 + (30 - 20) * 0.5 = 25.
    double rank = p * static_cast<double>(v.size() - 1);
    size_t lo = static_cast<size_t>(std::floor(rank));
    // At p = 1 the lower index is already the last element, so the upper one is held there.
    size_t hi = std::min(lo + 1, v.size() - 1);
    double frac = rank - static_cast<double>(lo);
    return v[lo] + (v[hi] - v[lo]) * frac;
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

double maxOf(const std::vector<double>& v) {
    // An empty set gives NaN, as in percentile, because max_element would return an end iterator
    // that must not be read.
    return v.empty() ? std::nan("") : *std::max_element(v.begin(), v.end());
}

} // namespace bench
