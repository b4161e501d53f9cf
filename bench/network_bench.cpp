// A network port over a real ser2net (telnet(rfc2217) accepter) serving a pty
// whose master plays the far device. The library and pyserial's rfc2217://
// are measured one after the other on the same server in the same run:
// receive throughput of a checked stream, and the round trip of one byte
// echoed by the far device.
#include "lib_port.h"
#include "measurements.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace bench {

namespace {

// measureNetwork puts one ser2net on a pty's slave side and runs four measurements in turn:
// library receive, pyserial receive, library echo, pyserial echo. For each, a forked process plays
// the device on the shared pty master and is reaped before the next one starts, so two never work
// that descriptor at once. Streaming waits for a byte on a Pipe, sent once the client is ready.
// The library is timed here, while pyserial times itself and returns its figures as a line of
// words.
constexpr int kPortNumber = 3;
constexpr size_t kBlock = 64 * 1024;
constexpr int kWarmup = 20;

// Binds with sin_port left at 0, so the kernel picks a free port, and getsockname reads the choice
// back. The probe socket closes on return, which leaves the number for ser2net to bind.
int freeLoopbackPort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw Failure("no free loopback port");
    return ntohs(a.sin_port);
}

bool listening(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::string ser2netPath() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
        if (::access(p, X_OK) == 0) return p;
    throw Failure("ser2net is not installed");
}

// ser2net on 127.0.0.1, ended by its pid.
class Ser2netServer {
  public:
    explicit Ser2netServer(const std::string& device) {
        char dir[] = "/tmp/comport-bench-ser2net-XXXXXX";
        if (!::mkdtemp(dir)) throw Failure("mkdtemp failed");
        dir_ = dir;
        port_ = freeLoopbackPort();
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before ser2net is started to read it. kickolduser lets a new client
        // replace one that ser2net still counts as connected, such as a probe from listening().
        std::ofstream(dir_ + "/ser2net.yaml")
            << "connection: &bench\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_
            << "\n  connector: serialdev," << device << ",115200n81,local\n"
            << "  options:\n    kickolduser: true\n";
        // -n keeps ser2net from detaching, so the pid held in server_ remains the server's own,
        // which the destructor relies on.
        server_ = spawnProcess({ser2netPath(), "-n", "-d", "-c", dir_ + "/ser2net.yaml"});
        // Up to 250 probes with 0.02 s between them give the server about 5 s to start accepting
        // connections.
        for (int i = 0; i < 250 && !listening(port_); ++i)
            sleepSeconds(0.02);
        if (!listening(port_)) throw Failure("ser2net did not start (is it installed?)");
    }
    // waitpid follows the kill so that no zombie is left. The file goes before its directory,
    // because rmdir takes only an empty one.
    ~Ser2netServer() {
        ::kill(server_.pid, SIGKILL);
        ::waitpid(server_.pid, nullptr, 0);
        ::unlink((dir_ + "/ser2net.yaml").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  private:
    std::string dir_;
    int port_ = 0;
    Spawned server_;
};

// The far device: streams total bytes of the pattern when go comes.
pid_t startStream(int master, Pipe& go, uint64_t total) {
    return forkPeer([&, master] {
        // If no go byte comes, nothing is written and the peer just sleeps until it is reaped.
        if (go.waitByte(60)) writePattern(master, total, kBlock);
        sleepSeconds(3600); // ended by reapPeer
    });
}

// The far device: echoes every byte.
pid_t startEcho(int master) {
    return forkPeer([master] {
        uint8_t buf[256];
        for (;;) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0 || !writeAll(master, buf, static_cast<size_t>(n))) return;
        }
    });
}

void libReceive(const std::string& url, int master, uint64_t total, double timeout, Reporter& r) {
    LibPort port(kPortNumber, url);
    Pipe go;
    pid_t peer = startStream(master, go, total);
    std::vector<uint8_t> buf(kBlock);
    uint64_t got = 0;
    uint32_t crc = 0;
    const double deadline = nowSeconds() + timeout;
    // The clocks start after the port is open and the peer forked, so connecting to ser2net is not
    // part of the figures.
    const double t0 = nowSeconds(), cpu0 = cpuSeconds();
    go.sendByte();
    while (got < total && nowSeconds() < deadline) {
        // An empty queue goes back to the loop condition, which also checks the deadline. This
        // client spins, so its waiting counts as CPU time.
        if (ComPort_BufferSize(port.get()) <= 0) continue;
        int32_t n = ComPort_GetBytes(port.get(), buf.data(), static_cast<int32_t>(buf.size()));
        crc = crc32Update(crc, buf.data(), static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
    }
    const double seconds = nowSeconds() - t0, cpu = cpuSeconds() - cpu0;
    reapPeer(peer);
    // Also catches the timeout: a loop ended by the deadline leaves got short of total.
    if (got != total || crc != pattern().crcOf(total))
        throw Failure("library: lost or corrupted data over ser2net");
    // For example, 50,000,000 bytes in 5 s give 50 / 5 = 10 MB/s, and 0.2 s of CPU gives 0.2 *
    // 1000 / 50 = 4 ms per MB.
    r.set("lib_mbps", static_cast<double>(total) / 1e6 / seconds);
    r.set("lib_cpu_ms_per_mb", cpu * 1000 / (static_cast<double>(total) / 1e6));
}

void libLatency(const std::string& url, int master, int samples, Reporter& r) {
    LibPort port(kPortNumber, url);
    pid_t peer = startEcho(master);
    std::vector<double> us;
    // The first kWarmup round trips are checked but not recorded: with 1000 samples, i runs from 0
    // to 1019 and us ends up with 1000 entries.
    for (int i = 0; i < samples + kWarmup; ++i) {
        // The value wraps at 256, so i = 300 sends 44. Neighbouring rounds send different bytes,
        // so an echo left over from the round before is caught as wrong.
        const uint8_t out = static_cast<uint8_t>(i);
        const double t = nowSeconds();
        ComPort_SendByte(port.get(), out);
        while (ComPort_BufferSize(port.get()) == 0) {
        }
        if (static_cast<uint8_t>(ComPort_GetByte(port.get())) != out)
            throw Failure("library: wrong echo");
        if (i >= kWarmup) us.push_back((nowSeconds() - t) * 1e6);
    }
    reapPeer(peer);
    r.set("lib_median_us", median(us));
}

// pyserial_peer.py against the same server; returns its result words.
std::map<std::string, std::string> runPyserial(const Options& opt, const std::string& mode,
                                               const std::string& url, uint64_t count,
                                               double timeout, Pipe* go) {
    // pyserial gives up the open when SET-CONTROL goes unanswered, as ser2net
    // serving a pty leaves it: its ign_set_control option lets it go on.
    Spawned py =
        spawnProcess({opt.python, opt.benchDir + "/pyserial_peer.py", mode,
                      url + "?ign_set_control", std::to_string(count), std::to_string(timeout)});
    std::string line;
    // With a go pipe, the script must first print "ready", and only then is the device told to
    // stream. Without one, the first line read is taken as the result.
    if (go) {
        if (!readLine(py.out.get(), line, 20) || line != "ready")
            throw Failure("pyserial did not start (" + line + ")");
        go->sendByte();
    }
    // Waits 20 s beyond the time given to the script, so a script that uses all of it can still
    // deliver its line.
    if (!readLine(py.out.get(), line, timeout + 20)) throw Failure("pyserial gave no result");
    ::waitpid(py.pid, nullptr, 0);
    auto w = parseWords(line);
    if (w.count("error")) throw Failure("pyserial: " + line);
    return w;
}

} // namespace

void measureNetwork(uint64_t total, int samples, double timeout, const Options& opt, Reporter& r) {
    quietNotices();
    pattern();
    PtyPair pty = openPty();
    // Declared after pty and so destroyed before it: ser2net is killed while its device still
    // exists.
    Ser2netServer server(pty.slavePath);
    const int master = pty.master.get();

    libReceive(server.url(), master, total, timeout, r);
    {
        Pipe go;
        pid_t peer = startStream(master, go, total);
        auto w = runPyserial(opt, "recv", server.url(), total, timeout, &go);
        // Reaped before the checks, so a Failure thrown below leaves no streaming peer behind.
        reapPeer(peer);
        // stoul reads base ten here, so the script has to print the CRC in decimal.
        if (std::stoull(w["bytes"]) != total ||
            static_cast<uint32_t>(std::stoul(w["crc"])) != pattern().crcOf(total))
            throw Failure("pyserial: lost or corrupted data over ser2net");
        r.set("py_mbps", static_cast<double>(total) / 1e6 / std::stod(w["seconds"]));
    }
    libLatency(server.url(), master, samples, r);
    {
        pid_t peer = startEcho(master);
        auto w = runPyserial(opt, "latency", server.url(), static_cast<uint64_t>(samples), timeout,
                             nullptr);
        reapPeer(peer);
        r.set("py_median_us", std::stod(w["median_us"]));
    }
}

} // namespace bench
