// Real port servers for network-port tests, started here and ended by pid:
// ser2net serving one end of a socat pty pair (the test holds the other
// end), and pyserial's RFC 2217 server over loop://.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A child process, ended (SIGKILL) and reaped by the destructor. It inherits
// no descriptor but its standard ones, and the kernel kills it should the
// thread that made it die first (a crash, ctest's timeout), so no peer
// outlives its test or holds the pipe a test runner reads.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv, const std::string& outputFile = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    void kill(); // at once, and reaped
    // True once the process has ended of itself (it is then reaped and
    // *exitCode set: its exit status, or 128 + the signal that ended it).
    bool ended(int* exitCode);

  private:
    pid_t pid_ = -1;
};

// A peer that cannot run on this machine: a program not installed, or
// ser2net refusing its address where only loopback is up (a build daemon's
// network namespace). The tests that need the peer skip with this reason.
class PeerUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// True when an IPv6 loopback socket can be bound here.
bool haveIpv6Loopback();
// A free TCP port on host (bound to port 0 and released).
int freePort(const std::string& host);
// A TCP listener on 127.0.0.1 at a free port (given in *port), or -1.
int listenOnLoopback(int backlog, int* port);

class Ser2net {
  public:
    // rfc2217: telnet(rfc2217) accepter, else raw TCP. host: 127.0.0.1 or ::1.
    // Throws PeerUnavailable when ser2net cannot run here, std::runtime_error
    // with the reason on any other failure; what it started is ended either way.
    Ser2net(bool rfc2217, const std::string& host);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // The server, or null with *whyNot set when ser2net cannot run here, for
    // the caller to skip its test (GTEST_SKIP() << whyNot). With
    // COMPORT_TEST_REQUIRE_PEERS set in the environment (CI's own runs, where
    // every peer must work) it throws PeerUnavailable instead.
    static std::unique_ptr<Ser2net> start(bool rfc2217, const std::string& host,
                                          std::string* whyNot);

    std::string url() const;                                 // rfc2217://... or tcp://...
    const std::string& servedPty() const { return served_; } // the end ser2net opens
    int farEnd() const { return far_.fd; }                   // the other end, raw, non-blocking
    void kill() { ser2net_->kill(); }
    void restart(); // a new ser2net on the same port and pty

    // Reads from the far end until count bytes, or until none has come for
    // timeoutMs; writes all, until the far end has taken nothing for 60 s.
    std::vector<uint8_t> readFar(size_t count, int timeoutMs);
    void writeFar(const void* bytes, size_t count);
    // The output bit rate of the served pty as ser2net has set it.
    unsigned servedBitRate() const;

  private:
    // A scratch folder, removed with all it holds.
    struct ScratchDir {
        std::string path;
        ScratchDir();
        ~ScratchDir();
    };
    struct Descriptor {
        int fd = -1;
        ~Descriptor();
    };
    void startSer2net();

    bool rfc2217_;
    std::string host_;
    int port_ = 0;
    // Declared in the order of making: ended the other way round.
    ScratchDir dir_;
    std::string served_, farPath_;
    std::unique_ptr<Child> socat_;
    Descriptor far_;
    std::unique_ptr<Child> ser2net_;
};

// pyserial's serial.rfc2217.PortManager over loop:// (tests/network/
// rfc2217_loop_server.py under /usr/bin/python3).
class PyserialServer {
  public:
    explicit PyserialServer(const std::string& script);
    ~PyserialServer();
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  private:
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

} // namespace testsupport
