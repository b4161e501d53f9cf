// comport term's loop against unfriendly peers: a pty writer and an RFC 2217
// server that flood, a port that takes nothing while input is piped in, and
// an idle line, where the tool must not wake on its own. Also the scripting
// options and the modem lines the tool drives, seen in the driver requests
// (COMPORT_TRACE) and the pty's own settings.
#include "port_server.h"
#include "tool_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;
using namespace tooltest;
using testsupport::TempDir;

// Writes lines to the far end of the pair as fast as it takes them, until
// ended (by pid).
class FloodWriter {
  public:
    explicit FloodWriter(const SocatPair& pair) {
        const int fd = pair.openPeer();
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string block;
            for (int i = 0; i < 64; ++i)
                block += std::string(63, 'f') + "\n";
            for (;;)
                if (::write(fd, block.data(), block.size()) < 0) _exit(0);
        }
        ::close(fd);
    }
    ~FloodWriter() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

std::string flooderScript() {
    return std::string(COMPORT_TOOL_TEST_DIR) + "/rfc2217_flooder.py";
}

using Ending = std::function<void(TerminalSession&)>;

const std::vector<std::pair<std::string, Ending>>& endings() {
    static const std::vector<std::pair<std::string, Ending>> list = {
        {"Ctrl-A q", [](TerminalSession& s) { s.typeWithin("\x01q", 1s); }},
        {"SIGTERM", [](TerminalSession& s) { ::kill(s.pid(), SIGTERM); }},
    };
    return list;
}

// The time from the ending to the program's end, with the flood running
// for a while before; the screen is read all along, as a terminal does.
std::chrono::milliseconds timeToEndUnderFlood(TerminalSession& s, const Ending& end,
                                              const std::string& started) {
    EXPECT_TRUE(s.waitFor(started, 20s)) << s.screen().substr(0, 300);
    const auto floodUntil = Clock::now() + 700ms;
    while (Clock::now() < floodUntil)
        s.readScreen(10);
    const auto start = Clock::now();
    end(s);
    EXPECT_NE(s.wait(20s), -1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The loop takes a bounded share of what arrives per turn, so neither a
// fast pty writer nor an RFC 2217 server that never stops holds off the
// quit key or a single signal. picocom under the same pty flood gives the
// scale of the machine's load.
TEST(TermLoop, QuitKeyAndASignalEndAFloodedSessionWithinASecond) {
    REQUIRE_PROGRAM("picocom");
    TempDir dir;
    SocatPair pair(dir.path());
    std::chrono::milliseconds picocomTime;
    {
        FloodWriter flood(pair);
        TerminalSession picocom({"--quiet", pair.a()}, {}, findProgram("picocom"));
        ::usleep(300000);
        picocomTime = timeToEndUnderFlood(
            picocom, [](TerminalSession& s) { ::kill(s.pid(), SIGTERM); }, "ffff");
    }
    // A sanitizer build runs the tool (and this test's own screen reading)
    // several times slower than picocom, which is not built so.
    const auto limit =
        std::max<std::chrono::milliseconds>(1000ms, 2 * picocomTime) * (sanitizedBuild() ? 4 : 1);
    for (const auto& [name, end] : endings()) {
        FloodWriter flood(pair);
        TerminalSession s({"term", pair.a()});
        const auto took = timeToEndUnderFlood(s, end, "ffff");
        EXPECT_LT(took, limit) << "pty flood, " << name << " (picocom " << picocomTime.count()
                               << " ms)";
        EXPECT_TRUE(s.terminalRestored()) << name;
    }
    // On a network port the exit's two flushes may each wait a request's
    // bound (500 ms) for an answer behind the flood, on a slow machine.
    const auto networkLimit = limit + 2 * 500ms;
    for (const auto& [name, end] : endings()) {
        testsupport::PyserialServer flooder(flooderScript());
        TerminalSession s({"term", flooder.url()});
        const auto took = timeToEndUnderFlood(s, end, "flood flood");
        EXPECT_LT(took, networkLimit) << "RFC 2217 flood, " << name;
        EXPECT_TRUE(s.terminalRestored()) << name;
    }
}

// Voluntary context switches of the threads of pid that are the tool's own:
// the main thread and the named ones (the sender, the waker), by name.
std::map<std::string, long> ownThreadSwitches(pid_t pid) {
    std::map<std::string, long> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        std::string name;
        std::ifstream(entry.path() / "comm") >> name;
        if (entry.path().filename() == std::to_string(pid)) name = "main";
        if (name != "main" && name != "term-send" && name != "term-wake") continue;
        std::ifstream in(entry.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                out[name] = std::stol(line.substr(line.find(':') + 1));
    }
    return out;
}

// While nothing happens the tool's own threads sleep, as picocom does; only
// the class's reader wakes (10 times a second), and it is not counted here.
TEST(TermLoop, AnIdleSessionDoesNotWakeOnItsOwn) {
    TempDir dir;
    SocatPair pair(dir.path());
    TerminalSession s({"term", pair.a()});
    ASSERT_TRUE(s.waitFor("q quits")) << s.screen();
    ::usleep(500000);
    const auto before = ownThreadSwitches(s.pid());
    ::usleep(2000000);
    const auto after = ownThreadSwitches(s.pid());
    EXPECT_EQ(after.size(), 3u) << "the main thread, term-send and term-wake";
    for (const auto& [name, count] : after)
        EXPECT_LE(count - before.at(name), 3) << name << " woke in 2 s of silence";
    s.type("\x01q");
    EXPECT_TRUE(exitedWith(s.wait(), 0));
}

// The tool with standard input on a pipe the test writes into; standard
// output and error are read into strings.
class PipedSession {
  public:
    explicit PipedSession(const std::vector<std::string>& args) : image_(args, {}) {
        int in[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(err[1], 2);
            image_.exec();
        }
        ::close(in[0]);
        ::close(err[1]);
        input_ = in[1];
        errors_ = err[0];
        ::fcntl(input_, F_SETFL, O_NONBLOCK);
        ::fcntl(errors_, F_SETFL, O_NONBLOCK);
    }
    ~PipedSession() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(input_);
        ::close(errors_);
    }
    pid_t pid() const { return pid_; }
    // Writes for the time given, as much as the tool takes.
    size_t feed(std::chrono::milliseconds during) {
        const std::string block(4096, 'p');
        size_t done = 0;
        for (const auto end = Clock::now() + during; Clock::now() < end;) {
            const ssize_t n = ::write(input_, block.data(), block.size());
            if (n > 0) done += static_cast<size_t>(n);
            collect();
            ::usleep(1000);
        }
        return done;
    }
    int wait(std::chrono::milliseconds timeout) {
        bool timedOut = false;
        const auto deadline = Clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            collect();
            if (Clock::now() >= deadline) {
                timedOut = true;
                break;
            }
            ::usleep(5000);
        }
        if (timedOut) status = reap(pid_, 0ms, timedOut);
        pid_ = -1;
        collect();
        return timedOut ? -1 : status;
    }
    const std::string& errors() const { return errorText_; }
    void closeInput() { ::close(std::exchange(input_, -1)); }

  private:
    void collect() {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(errors_, buffer, sizeof buffer)) > 0)
            errorText_.append(buffer, static_cast<size_t>(n));
    }
    ExecImage image_;
    pid_t pid_ = -1;
    int input_ = -1, errors_ = -1;
    std::string errorText_;
};

// Nobody reads the far end: once the buffers are full every write is held.
// Piped input then waits (nothing is dropped, nothing said over and over),
// and the first signal, or the device going, ends the session.
TEST(TermLoop, PipedInputToAPortThatTakesNothingEndsOnASignalOrWhenThePortGoes) {
    TempDir dir;
    SocatPair pair(dir.path());
    {
        PipedSession s({"term", pair.a()});
        const size_t fed = s.feed(1500ms);
        EXPECT_GT(fed, 0u);
        const auto start = Clock::now();
        ::kill(s.pid(), SIGTERM);
        const int status = s.wait(20s);
        EXPECT_LT(Clock::now() - start, 1s) << s.errors();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(s.errors().find("keys are dropped"), std::string::npos) << s.errors();
    }
    PipedSession s({"term", pair.a()});
    s.feed(1500ms);
    pair.stop();
    EXPECT_TRUE(exitedWith(s.wait(20s), 1)) << s.errors();
    EXPECT_NE(s.errors().find("device gone"), std::string::npos) << s.errors();
}

// Piped input to a port that takes it all goes out whole, however far it
// runs ahead of the line, and the session ends after the input does.
TEST(TermLoop, PipedInputGoesOutWholeAndTheSessionEndsAfterIt) {
    TempDir dir;
    SocatPair pair(dir.path());
    const int peer = pair.openPeer();
    ASSERT_GE(peer, 0);
    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[65536];
        while (!stop) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(peer, buffer, sizeof buffer);
            if (n > 0) received += static_cast<size_t>(n);
        }
    });
    PipedSession s({"term", pair.a(), "--wait", "500"});
    const size_t fed = s.feed(3s);
    s.closeInput();
    // As long as bytes keep coming (a slow machine drains slowly), until
    // none has come for 10 s.
    size_t last = 0;
    for (auto idleUntil = Clock::now() + 10s; received < fed && Clock::now() < idleUntil;) {
        ::usleep(10000);
        if (received != last) {
            last = received;
            idleUntil = Clock::now() + 10s;
        }
    }
    EXPECT_EQ(received, fed);
    EXPECT_TRUE(exitedWith(s.wait(20s), 0)) << s.errors();
    stop = true;
    reader.join();
    ::close(peer);
}

// A keyboard is read all along; what the port does not take is dropped, and
// that is said once for the stall, not once per key.
TEST(TermLoop, KeysDroppedAreSaidOncePerStall) {
    TempDir dir;
    SocatPair pair(dir.path());
    TerminalSession s({"term", pair.a()});
    ASSERT_TRUE(s.waitFor("q quits")) << s.screen();
    const std::string burst(3 << 20, 'k');
    EXPECT_EQ(s.typeWithin(burst, 30s), burst.size());
    ASSERT_TRUE(s.waitFor("keys are dropped")) << s.screen().substr(0, 500);
    s.typeWithin("\x01q", 1s);
    EXPECT_TRUE(exitedWith(s.wait(), 0));
    size_t said = 0;
    for (size_t at = 0; (at = s.screen().find("keys are dropped", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_EQ(said, 1u);
}

// ---- Scripting --------------------------------------------------------------

TEST(TermScripting, InitStringExitAfterAndQuiet) {
    TempDir dir;
    SocatPair pair(dir.path());
    const int peer = pair.openPeer();
    ASSERT_GE(peer, 0);
    {
        // Sent right after the open, before --send's string.
        Child child({"term", pair.a(), "-t", "ATZ^M", "--send", "ATI^M", "--wait", "3000"});
        child.start();
        EXPECT_EQ(readPeer(peer, 300ms, 8), "ATZ\rATI\r");
        writePeer(peer, "OK\r\n");
        const Result r = child.finish();
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        EXPECT_EQ(r.out, "OK\r\n");
    }
    {
        // --exit-after counts idle time: traffic every 100 ms keeps the
        // session up, and it ends once the line has been quiet that long.
        TerminalSession s({"term", pair.a(), "--exit-after", "1000", "-q"});
        ::usleep(300000);
        const auto start = Clock::now();
        for (int i = 0; i < 15; ++i) {
            writePeer(peer, "tick\n");
            ::usleep(100000);
            s.readScreen(0);
        }
        const int status = s.wait(20s);
        const auto took = Clock::now() - start;
        EXPECT_TRUE(exitedWith(status, 0)) << s.screen();
        EXPECT_GE(took, 1500ms) << s.screen();
        EXPECT_TRUE(s.screen().find("tick") != std::string::npos) << s.screen();
        // --quiet: none of the terminal's own lines.
        EXPECT_EQ(s.screen().find("comport:"), std::string::npos) << s.screen();
    }
    ::close(peer);
}

// ---- The lines the tool drives ------------------------------------------------

// The driver requests of a run, from the trace on standard error: "0x46 [00 fe]".
std::vector<std::string> requests(const std::string& trace) {
    std::vector<std::string> out;
    const std::regex request(R"(0x01/0x([0-9a-f]{2}) param \[([^\]]*)\])");
    for (std::sregex_iterator it(trace.begin(), trace.end(), request), end; it != end; ++it)
        out.push_back("0x" + (*it)[1].str() + " [" + (*it)[2].str() + "]");
    return out;
}

size_t lastIndexOf(const std::vector<std::string>& list, const std::string& prefix) {
    size_t at = std::string::npos;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].rfind(prefix, 0) == 0) at = i;
    return at;
}

// --dtr and --rts off: the class raises both at the open and holds them on in
// every control block; the tool lowers them on the handle after the last one.
TEST(TermLines, DtrAndRtsOffAreSetAfterEveryControlBlock) {
    PtyPair pty;
    struct Case {
        std::vector<std::string> options;
        std::string lowered; // the SETMODEMCTRL after the last control block
    };
    const Case cases[] = {
        {{"--dtr", "off"}, "0x46 [00 fe]"},
        {{"--lower-rts"}, "0x46 [00 fd]"},
        {{"--dtr=off", "--rts", "off"}, "0x46 [00 fc]"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"term", pty.slavePath(), "--send", "x", "--wait", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args, {{"COMPORT_TRACE", "1"}});
        // Up to the byte sent: the close's restore sends a block of its own.
        const auto seen = requests(r.err.substr(0, r.err.find("DosWrite")));
        const size_t block = lastIndexOf(seen, "0x53");
        const size_t lowered = lastIndexOf(seen, c.lowered);
        ASSERT_NE(block, std::string::npos) << r.err;
        EXPECT_NE(lowered, std::string::npos) << c.lowered << "\n" << r.err;
        EXPECT_GT(lowered, block) << c.lowered << "\n" << r.err;
    }
    // Without the options the tool leaves the lines to the class.
    const Result plain =
        run({"term", pty.slavePath(), "--send", "x", "--wait", "0"}, {{"COMPORT_TRACE", "1"}});
    for (const std::string& r : requests(plain.err))
        EXPECT_NE(r.substr(0, 8), "0x46 [00") << plain.err;
}

// The keys: RTS toggles on the handle; a bit-rate change (a control block
// holding both lines on) is followed by the lines the tool keeps off. On
// the virtual modem, whose device has the lines a pty lacks.
TEST(TermLines, KeysToggleRtsAndKeepTheLinesOverABitRateChange) {
    TerminalSession s({"term", "--virtual-modem", "--no-rtscts"}, {{"COMPORT_TRACE", "1"}});
    ASSERT_TRUE(s.waitFor("q quits")) << s.screen();
    s.type("\x01g");
    ASSERT_TRUE(s.waitFor("RTS off")) << s.screen();
    s.type("\x01"
           "d");
    ASSERT_TRUE(s.waitFor("DTR off")) << s.screen();
    const size_t mark = s.screen().size();
    s.type("\x01u");
    ASSERT_TRUE(s.waitFor("bit rate 230400")) << s.screen();
    const auto after = requests(s.screen().substr(mark));
    const size_t block = lastIndexOf(after, "0x53");
    const size_t lowered = lastIndexOf(after, "0x46 [00 fc]");
    ASSERT_NE(block, std::string::npos) << s.screen().substr(mark);
    EXPECT_NE(lowered, std::string::npos) << s.screen().substr(mark);
    EXPECT_GT(lowered, block);
    s.type("\x01p");
    EXPECT_TRUE(s.waitFor("DTR pulsed")) << s.screen();
    s.type("\x01q");
    EXPECT_TRUE(exitedWith(s.wait(), 0));
}

// A pty has no modem lines: the keys that move them say the driver refused,
// rather than telling of a change that did not happen.
TEST(TermLines, KeysOnAPtySayTheLinesAreRefused) {
    PtyPair pty;
    TerminalSession s({"term", pty.slavePath()});
    ASSERT_TRUE(s.waitFor("q quits")) << s.screen();
    s.type("\x01"
           "d");
    ASSERT_TRUE(s.waitFor("the driver refused to set DTR")) << s.screen();
    s.type("\x01p");
    ASSERT_TRUE(s.waitFor("the driver refused to set DTR")) << s.screen();
    s.type("\x01g");
    ASSERT_TRUE(s.waitFor("the driver refused to set RTS")) << s.screen();
    s.type("\x01s");
    EXPECT_TRUE(s.waitFor("DTR on, RTS on")) << s.screen();
    EXPECT_EQ(s.screen().find("DTR off"), std::string::npos) << s.screen();
    EXPECT_EQ(s.screen().find("DTR pulsed"), std::string::npos) << s.screen();
    s.type("\x01q");
    EXPECT_TRUE(exitedWith(s.wait(), 0));
}

// --dtr off and --rts off on a pty: the open says the lines stay as they
// are, and the banner does not tell of a line that was not lowered. The
// virtual modem's device lowers them and says nothing of the kind.
TEST(TermLines, LinesOffOnAPtyAreSaidToBeRefused) {
    PtyPair pty;
    const Result r =
        run({"term", pty.slavePath(), "--dtr", "off", "--lower-rts", "--send", "x", "--wait", "0"});
    EXPECT_NE(r.err.find("comport: the driver refused to lower DTR and RTS\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("DTR off"), std::string::npos) << r.err;
    TerminalSession s({"term", "--virtual-modem", "--no-rtscts", "--dtr", "off", "--rts", "off"});
    ASSERT_TRUE(s.waitFor("XON/XOFF off, DTR off, RTS off")) << s.screen();
    s.type("\x01q");
    EXPECT_TRUE(exitedWith(s.wait(), 0));
    EXPECT_EQ(s.screen().find("refused"), std::string::npos) << s.screen();
}

// --noreset leaves HUPCL clear, as picocom does, so the last close does not
// drop DTR; without it the port is left as found. --noinit opens with the
// line the port has.
TEST(TermLines, NoResetAndNoInit) {
    for (const bool noReset : {false, true}) {
        PtyPair pty;
        termios t{};
        tcgetattr(pty.slave(), &t);
        t.c_cflag |= HUPCL;
        cfsetospeed(&t, B19200);
        cfsetispeed(&t, B19200);
        t.c_cflag |= CSTOPB;
        tcsetattr(pty.slave(), TCSANOW, &t);
        std::vector<std::string> args = {
            "term", pty.slavePath(), "--noinit", "--baud", "9600", "--send", "x", "--wait", "0"};
        if (noReset) args.push_back("-r");
        const Result r = run(args, {{"COMPORT_TRACE", "1"}});
        EXPECT_EQ(r.exitCode(), 1) << r.err; // nothing answered
        tcgetattr(pty.slave(), &t);
        EXPECT_EQ((t.c_cflag & HUPCL) == 0, noReset);
        // The open set 19200 (00 4b 00 00) and 8N2 (08 00 02 03), not 9600.
        const auto seen = requests(r.err);
        EXPECT_NE(std::find(seen.begin(), seen.end(), "0x43 [00 4b 00 00 00]"), seen.end())
            << r.err;
        EXPECT_NE(std::find(seen.begin(), seen.end(), "0x42 [08 00 02 03]"), seen.end()) << r.err;
    }
}

} // namespace
