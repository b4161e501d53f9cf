/*
 * Starts the far ends that network port tests talk to, ser2net behind a socat pty pair or a Python
 * script, and supplies loopback socket helpers. Each process is run by a Child, which kills and
 * reaps it when destroyed. A Ser2net first gets its pty pair from socat, then picks a port, writes
 * the configuration and waits until the server accepts a connection. From then on bytes sent to
 * url() come out at readFar, and writeFar feeds the other direction.
 */
#include "port_server.h"

#include <arpa/inet.h>
#include <asm/termbits.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Accepts numeric addresses only, so no name lookup can delay or vary a test. Port 0 is allowed,
// and freePort relies on it.
bool resolve(const std::string& host, int port, sockaddr_storage& out, socklen_t& len) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
    std::memcpy(&out, list->ai_addr, list->ai_addrlen);
    len = list->ai_addrlen;
    freeaddrinfo(list);
    return true;
}

// Follows symbolic links, so a link whose pty is not there counts as missing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool acceptsConnection(const std::string& host, int port) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (!resolve(host, port, a, len)) return false;
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The last line of the file that starts with prefix, or "".
std::string lineStartingWith(const std::string& file, const std::string& prefix) {
    std::ifstream in(file);
    std::string line, found;
    // Reads on after a match so that the last one wins; a file that does not exist yet gives no
    // lines.
    while (std::getline(in, line))
        if (!line.empty() && line.compare(0, prefix.size(), prefix) == 0) found = line;
    return found;
}

} // namespace

// The argument array is built before the fork, because the child of a threaded process may only
// make async-signal-safe calls until it execs. A command that cannot be executed shows up as exit
// code 127, which the callers take to mean not installed.
Child::Child(const std::vector<std::string>& argv, const std::string& outputFile) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Dies with the thread that made it; the check closes the window
        // in which that thread ended before the request was made.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Truncating means a restarted server's log does not keep lines from the run before.
        int out = ::open(outputFile.empty() ? "/dev/null" : outputFile.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::close_range(3, ~0U, 0);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

Child::~Child() {
    kill();
}

// Blocks until the process has been reaped. Setting pid_ to -1 makes a second call harmless and
// keeps a pid the kernel may reuse from being signalled.
void Child::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Does not wait. The call that reaps the process stores its exit code, or 128 plus the signal
// number, so SIGKILL (9) gives 137; later calls return true and leave exitCode untouched.
bool Child::ended(int* exitCode) {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Creating the socket can succeed where the loopback address is not configured, so the bind is the
// real test.
bool haveIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back.
int freePort(const std::string& host) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (!resolve(host, 0, a, len)) throw std::runtime_error("bad host " + host);
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0)
        throw std::runtime_error("cannot bind on " + host);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// The caller owns the returned descriptor. On failure the result is -1 and *port is not written.
int listenOnLoopback(int backlog, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

Ser2net::ScratchDir::ScratchDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char templ[] = "/tmp/comport-ser2net-XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    path = templ;
}

Ser2net::ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

Ser2net::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

// served_ and farPath_ are built from dir_.path, so dir_ must be declared before them in the
// class.
Ser2net::Ser2net(bool rfc2217, const std::string& host)
    : rfc2217_(rfc2217), host_(host), served_(dir_.path + "/served"), farPath_(dir_.path + "/far") {
    socat_ = std::make_unique<Child>(std::vector<std::string>{"socat", "pty,rawer,link=" + served_,
                                                              "pty,rawer,link=" + farPath_});
    const auto paired = [&] { return exists(served_) && exists(farPath_); };
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int code = 0;
    while (!paired()) {
        if (socat_->ended(&code)) {
            if (code == 127) throw PeerUnavailable("socat is not installed (see .ci/run)");
            throw std::runtime_error("socat ended (" + std::to_string(code) +
                                     ") without a pty pair");
        }
        if (Clock::now() >= deadline) throw std::runtime_error("socat made no pty pair in 5 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Non-blocking, so that readFar and writeFar can keep their time limits; O_NOCTTY keeps the
    // pty from becoming the test's controlling terminal.
    far_.fd = ::open(farPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (far_.fd < 0) throw std::runtime_error("cannot open the far pty");

    port_ = freePort(host);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ser2net reads it.
    std::ofstream(dir_.path + "/ser2net.yaml")
        << "connection: &port\n"
        << "  accepter: " << (rfc2217 ? "telnet(rfc2217)," : "") << "tcp," << host << "," << port_
        << "\n"
        << "  connector: serialdev," << served_ << ",9600n81,local\n"
        << "  options:\n    kickolduser: true\n";
    startSer2net();
}

// Only a PeerUnavailable becomes a null result with its reason in *whyNot; other failures
// propagate. A non-empty COMPORT_TEST_REQUIRE_PEERS makes a missing peer an error too.
std::unique_ptr<Ser2net> Ser2net::start(bool rfc2217, const std::string& host,
                                        std::string* whyNot) {
    try {
        return std::make_unique<Ser2net>(rfc2217, host);
    } catch (const PeerUnavailable& e) {
        const char* required = std::getenv("COMPORT_TEST_REQUIRE_PEERS");
        if (required && *required) throw;
        *whyNot = e.what();
        return nullptr;
    }
}

// ser2net reports a configuration it cannot serve in its log, as
// "FILE:LINE(column N): reason", and goes on running without the accepter.
void Ser2net::startSer2net() {
    const std::string config = dir_.path + "/ser2net.yaml", log = dir_.path + "/ser2net.log";
    // With -n ser2net stays in the foreground, so the Child's pid remains the server's own.
    ser2net_ =
        std::make_unique<Child>(std::vector<std::string>{"ser2net", "-n", "-d", "-c", config}, log);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int code = 0;
    while (!acceptsConnection(host_, port_)) {
        const std::string refusal = lineStartingWith(log, config + ":");
        if (!refusal.empty()) throw PeerUnavailable("ser2net cannot serve here: " + refusal);
        if (ser2net_->ended(&code)) {
            if (code == 127) throw PeerUnavailable("ser2net is not installed (see .ci/run)");
            throw std::runtime_error("ser2net ended (" + std::to_string(code) +
                                     ") before it listened: " + lineStartingWith(log, ""));
        }
        if (Clock::now() >= deadline) throw std::runtime_error("ser2net does not listen in 5 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Ser2net::restart() {
    // The old server must end first: it holds the same port, and its answer would pass for the new
    // one's. The port, configuration and pty pair are kept, so url() stays the same.
    ser2net_.reset();
    startSer2net();
}

Ser2net::~Ser2net() = default;

std::string Ser2net::url() const {
    // A colon marks an IPv6 address, which needs brackets to set it apart from the port.
    const std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return std::string(rfc2217_ ? "rfc2217://" : "tcp://") + h + ":" + std::to_string(port_);
}

// Returns at most count bytes, fewer after a silence of timeoutMs. Each arrival restarts the
// limit: with 500 ms, bytes arriving at 400 ms move the deadline to 900 ms.
std::vector<uint8_t> Ser2net::readFar(size_t count, int timeoutMs) {
    std::vector<uint8_t> out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[65536];
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{far_.fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop's own deadline check.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(far_.fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        }
    }
    return out;
}

// A write may take only part of the data, so the pointer and count advance by what was accepted.
// The 60 s limit runs from the last progress, not from the start.
void Ser2net::writeFar(const void* bytes, size_t count) {
    auto* p = static_cast<const uint8_t*>(bytes);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (count > 0 && Clock::now() < deadline) {
        ssize_t n = ::write(far_.fd, p, count);
        if (n > 0) {
            p += n;
            count -= static_cast<size_t>(n);
            deadline = Clock::now() + std::chrono::seconds(60);
            continue;
        }
        // Waits for room in slices of 100 ms instead of spinning on a full pty.
        pollfd pfd{far_.fd, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
    }
}

// Line settings belong to the tty, not to a descriptor, so a second open sees the rate ser2net has
// set. TCGETS2 gives it as a plain number; 0 means it could not be read.
unsigned Ser2net::servedBitRate() const {
    int fd = ::open(served_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    termios2 t{};
    unsigned rate = ::ioctl(fd, TCGETS2, &t) == 0 ? t.c_ospeed : 0;
    ::close(fd);
    return rate;
}

// The script must print its port number first on its output, which goes to a temporary file polled
// here for up to 10 s. Unlinking the file afterwards does not disturb the script, whose descriptor
// stays valid.
PyserialServer::PyserialServer(const std::string& script) {
    char templ[] = "/tmp/comport-pyserial-XXXXXX";
    int fd = ::mkstemp(templ);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    const std::string output = templ;
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", script}, output);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && Clock::now() < deadline) {
        // Reopened on each pass so that reading starts again at the beginning of the file.
        std::ifstream in(output);
        int p = 0;
        if (in >> p && p > 0)
            port_ = p;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::unlink(output.c_str());
    if (port_ == 0) throw std::runtime_error("the pyserial server did not start");
}

PyserialServer::~PyserialServer() = default;

} // namespace testsupport
