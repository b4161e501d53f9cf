// Real port servers for network-port tests, started here and ended by pid:
// ser2net serving one end of a socat pty pair (the test holds the other
// end), and pyserial's RFC 2217 server over loop://.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A child process, ended (SIGKILL) and reaped by the destructor.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv, const std::string& outputFile = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    void kill(); // at once, and reaped

  private:
    pid_t pid_ = -1;
};

// True when an IPv6 loopback socket can be bound here.
bool haveIpv6Loopback();
// A free TCP port on host (bound to port 0 and released).
int freePort(const std::string& host);
// A TCP listener on 127.0.0.1 at a free port (given in *port), or -1.
int listenOnLoopback(int backlog, int* port);
// Waits (at most timeoutMs) until host:port accepts a connection.
bool waitListening(const std::string& host, int port, int timeoutMs);

class Ser2net {
  public:
    // rfc2217: telnet(rfc2217) accepter, else raw TCP. host: 127.0.0.1 or ::1.
    // Throws std::runtime_error with the reason when it cannot be started.
    Ser2net(bool rfc2217, const std::string& host);
    ~Ser2net();

    std::string url() const;                                 // rfc2217://... or tcp://...
    const std::string& servedPty() const { return served_; } // the end ser2net opens
    int farEnd() const { return far_; }                      // the other end, raw, non-blocking
    void kill() { ser2net_->kill(); }
    void restart(); // a new ser2net on the same port and pty

    // Reads from the far end until count bytes, or until none has come for
    // timeoutMs; writes all, until the far end has taken nothing for 60 s.
    std::vector<uint8_t> readFar(size_t count, int timeoutMs);
    void writeFar(const void* bytes, size_t count);
    // The output bit rate of the served pty as ser2net has set it.
    unsigned servedBitRate() const;

  private:
    bool rfc2217_;
    std::string host_;
    int port_ = 0;
    void startSer2net();
    std::string dir_, served_, farPath_;
    int far_ = -1;
    Child* socat_ = nullptr;
    Child* ser2net_ = nullptr;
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
    Child* child_ = nullptr;
};

} // namespace testsupport
