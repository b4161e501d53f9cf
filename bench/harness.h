// The benchmark harness: isolated child processes with time limits, pty
// pairs, peer processes, checked data streams, clocks and CPU accounting.
//
// Every measurement runs in a forked child of its own (its own process group,
// so a time-out kills it together with its peers); the child reports named
// figures back to the parent over a pipe. The parent never loads a port
// object, so each child starts with a fresh runtime and no threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// ---- Run options ----------------------------------------------------------
struct Options {
    bool smoke = false;
    std::string benchDir; // where the pyserial scripts live
    std::string python = "/usr/bin/python3";
    std::string callbenchPath; // the Google Benchmark executable ("" when not built)
};

// ---- Figures a child reports ----------------------------------------------
using Metrics = std::map<std::string, double>;

struct Outcome {
    bool ok = false;
    std::string error; // why the run gave no figures (time-out, lost data, ...)
    Metrics figures;
    double get(const std::string& key) const; // NaN when absent
};

// A measurement failure inside a child: reported as the outcome's error.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a child's body fills in. Each figure goes to the parent at once, so
// figures survive a later hang in teardown.
class Reporter {
  public:
    explicit Reporter(int fd) : fd_(fd) {}
    void set(const std::string& key, double value);
    const Metrics& figures() const { return figures_; }

  private:
    int fd_;
    Metrics figures_;
};

using Body = std::function<void(Reporter&)>;

// A started child.
struct Child {
    pid_t pid = -1;
    int resultFd = -1;
    std::string name;
    std::chrono::steady_clock::time_point deadline;
};

Child startIsolated(const std::string& name, std::chrono::milliseconds timeout, Body body);
Outcome finishIsolated(Child& child); // waits up to the child's deadline, then kills it
Outcome runIsolated(const std::string& name, std::chrono::milliseconds timeout, Body body);
// Where the children's standard error goes (the library's notices, errors).
void setChildLog(int fd);
// Makes this process the reaper of its children's orphans, so that peers of a
// killed child are reaped here instead of lingering.
void becomeSubreaper();

// ---- Time and CPU ----------------------------------------------------------
double nowSeconds();       // steady clock
double cpuSeconds();       // user+sys of this whole process
double threadCpuSeconds(); // user+sys of the calling thread
void sleepSeconds(double s);
long residentKiB(); // VmRSS of this process

// ---- Descriptors -------------------------------------------------------------
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A pipe used to signal between the reader and its peer.
struct Pipe {
    Fd r, w;
    Pipe();
    void sendByte();                      // writes one byte on w
    bool waitByte(double timeoutSeconds); // reads one byte from r
    void waitEof();                       // reads r until every writer has closed
};

// A kernel pseudo-terminal pair with the slave in raw mode (no echo, no
// translation, no flow control), so that every byte value passes unchanged.
struct PtyPair {
    Fd master;
    Fd slave; // kept open: the pty lives through the reader's own opens and closes
    std::string slavePath;
};
PtyPair openPty();
Fd openSlave(const std::string& path); // a fresh raw descriptor on the slave, as a user opens it

// Writes all of count bytes (blocking descriptor); false when the peer went away.
bool writeAll(int fd, const void* data, size_t count);
// Reads exactly count bytes or fails by the time-out.
bool readExact(int fd, void* data, size_t count, double timeoutSeconds);

// ---- Peer processes -------------------------------------------------------
// Forks a peer that runs body and exits; it dies with its parent.
pid_t forkPeer(const std::function<void()>& body);
void reapPeer(pid_t pid); // waits for the peer (killing it after a second)

// Starts a program with its standard output on a pipe (standard error stays).
struct Spawned {
    pid_t pid = -1;
    Fd out;
};
Spawned spawnProcess(const std::vector<std::string>& argv);
// One line of output without its newline; false on end of file or time-out.
bool readLine(int fd, std::string& line, double timeoutSeconds);
// The words of a "key value key value ..." line.
std::map<std::string, std::string> parseWords(const std::string& line);

// ---- Checked data -------------------------------------------------------------
uint32_t crc32Update(uint32_t crc, const void* data, size_t length); // zlib-compatible; start at 0

// A deterministic byte stream of any length: a fixed pseudo-random block
// repeated with an odd period, so block boundaries never line up with reads.
class Pattern {
  public:
    Pattern();
    // The bytes of stream positions [offset, offset+length) that lie in one period.
    const uint8_t* at(uint64_t offset, size_t* length) const;
    uint32_t crcOf(uint64_t total) const; // CRC of the first total bytes
    size_t period() const { return bytes_.size(); }

  private:
    std::vector<uint8_t> bytes_;
};
const Pattern& pattern();

// Writes the first total bytes of the pattern to fd in blocks of at most block bytes.
bool writePattern(int fd, uint64_t total, size_t block);

// A text of the given length made of printable characters other than the caret.
std::string printableText(size_t length);

// ---- Statistics -----------------------------------------------------------------
double median(std::vector<double> v);
double percentile(std::vector<double> v, double p); // p in [0,1]
double maxOf(const std::vector<double>& v);

} // namespace bench
