// comport term's loop against unfriendly peers: a pty writer and an RFC 2217
// server that flood, a port that takes nothing while input is piped in, and
// an idle line, where the tool must not wake on its own. Also the scripting
// options and the modem lines the tool drives, seen in the driver requests
// (COMPORT_TRACE) and the pty's own settings.
#include "port_server.h"
#include "scripted_server.h"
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
        {"Ctrl-A q", [](TerminalSession& s) { s.typeWithin("\x01x", 1s); }},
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

// Voluntary context switches of every thread of pid, by name and id (the
// main thread is "main").
std::map<std::string, long> threadSwitches(pid_t pid) {
    std::map<std::string, long> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        std::string name;
        std::ifstream(entry.path() / "comm") >> name;
        const std::string id = entry.path().filename();
        name = id == std::to_string(pid) ? "main" : name + " " + id;
        std::ifstream in(entry.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                out[name] = std::stol(line.substr(line.find(':') + 1));
    }
    return out;
}

// While nothing happens every thread sleeps, as picocom does: the loop on
// the port's descriptor, the sender on its queue, the class's reader
// (suspended while the terminal takes the input itself).
TEST(TermLoop, AnIdleSessionDoesNotWakeOnItsOwn) {
    TempDir dir;
    SocatPair pair(dir.path());
    TerminalSession s({"term", pair.a()});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    ::usleep(500000);
    auto before = threadSwitches(s.pid());
    ::usleep(2000000);
    auto after = threadSwitches(s.pid());
    if (testsupport::threadSanitizedBuild()) {
        // The sanitizer's own background thread, started before main (the
        // lowest id after the main thread's), is not the tool's.
        std::string first;
        for (const auto& [name, count] : after)
            if (name != "main" &&
                (first.empty() || std::stol(name.substr(name.rfind(' ') + 1)) <
                                      std::stol(first.substr(first.rfind(' ') + 1))))
                first = name;
        after.erase(first);
    }
    EXPECT_EQ(after.size(), 3u) << "the main thread, term-send and the class's reader";
    for (const auto& [name, count] : after)
        EXPECT_LE(count - before.at(name), 3) << name << " woke in 2 s of silence";
    s.type("\x01x");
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
    // The hint about the keys is for a keyboard, not for a script's input.
    EXPECT_EQ(s.errors().find("exits"), std::string::npos) << s.errors();
    EXPECT_NE(s.errors().find(" open at "), std::string::npos) << s.errors();
    stop = true;
    reader.join();
    ::close(peer);
}

// Write system calls the process pid has made (all its threads).
long writeCalls(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("syscw:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A paste goes out in a few writes (SendBytes per read of the keyboard);
// --delay and --line-delay pace it one byte at a time.
TEST(TermLoop, APasteGoesOutInBulkUnlessPacingIsAsked) {
    const std::string paste(512, 'p');
    const struct {
        std::vector<std::string> options;
        long atLeast, atMost; // writes for the paste
    } cases[] = {
        {{}, 1, 32},
        {{"--delay", "1"}, 512, 100000},
        {{"--line-delay", "1"}, 512, 100000},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SocatPair pair(dir.path());
        const int peer = pair.openPeer();
        ASSERT_GE(peer, 0);
        std::vector<std::string> args = {"term", pair.a()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        TerminalSession s(args);
        ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
        const long before = writeCalls(s.pid());
        ASSERT_EQ(s.typeWithin(paste, 5s), paste.size());
        EXPECT_EQ(readPeer(peer, 1s, paste.size()), paste);
        const long writes = writeCalls(s.pid()) - before;
        EXPECT_GE(writes, c.atLeast) << testing::PrintToString(c.options);
        EXPECT_LE(writes, c.atMost) << testing::PrintToString(c.options);
        s.typeWithin("\x01x", 1s);
        EXPECT_TRUE(exitedWith(s.wait(), 0));
        ::close(peer);
    }
}

// A keyboard is read all along; what the port does not take is dropped, and
// that is said once for the stall, not once per key.
TEST(TermLoop, KeysDroppedAreSaidOncePerStall) {
    TempDir dir;
    SocatPair pair(dir.path());
    TerminalSession s({"term", pair.a()});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    const std::string burst(3 << 20, 'k');
    EXPECT_EQ(s.typeWithin(burst, 30s), burst.size());
    ASSERT_TRUE(s.waitFor("keys are dropped")) << s.screen().substr(0, 500);
    s.typeWithin("\x01x", 1s);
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
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    s.type("\x01g");
    ASSERT_TRUE(s.waitFor("RTS off")) << s.screen();
    s.type("\x01t");
    ASSERT_TRUE(s.waitFor("DTR off")) << s.screen();
    const size_t mark = s.screen().size();
    s.type("\x01u");
    ASSERT_TRUE(s.waitFor("bit rate 230400")) << s.screen();
    // The rate goes to the driver alone: no control block, so no line is
    // raised and none needs lowering again.
    const auto after = requests(s.screen().substr(mark));
    EXPECT_NE(lastIndexOf(after, "0x43 [00 84 03 00 00]"), std::string::npos)
        << s.screen().substr(mark);
    EXPECT_EQ(lastIndexOf(after, "0x53"), std::string::npos) << s.screen().substr(mark);
    EXPECT_EQ(lastIndexOf(after, "0x46"), std::string::npos) << s.screen().substr(mark);
    s.type("\x01v");
    ASSERT_TRUE(s.waitFor("230400 8N1")) << s.screen();
    EXPECT_TRUE(s.waitFor("DTR off, RTS off")) << s.screen();
    s.type("\x01p");
    EXPECT_TRUE(s.waitFor("DTR pulsed")) << s.screen();
    s.type("\x01x");
    EXPECT_TRUE(exitedWith(s.wait(), 0));
}

// The class keeps RTS/CTS only where CTS shows within 300 ms of the open,
// and waits that long on a port without CTS. A session that turns RTS/CTS
// off opens with it off and never waits: none of its control blocks asks
// for CTS handshaking, which the class's look for CTS always sends first.
// A session that keeps the class's choice (the default, --flow hard) still
// looks. A rate change while running sends the rate alone, whatever the
// flow control.
TEST(TermFlow, OnlyAnOpenThatKeepsTheClassesChoiceLooksForCts) {
    PtyPair pty;
    const std::string asksForCts = "0x53 [64 00 64 00 09";
    auto looksForCts = [&](const std::vector<std::string>& seen) {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const std::string& r) { return r.rfind(asksForCts, 0) == 0; });
    };
    struct Case {
        std::vector<std::string> options;
        bool looks;
    };
    const Case cases[] = {
        {{}, true},
        {{"--flow", "hard"}, true},
        {{"-f", "none"}, false},
        {{"--flow", "soft"}, false},
        {{"--no-rtscts"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"term", pty.slavePath(), "--send", "x", "--wait", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args, {{"COMPORT_TRACE", "1"}});
        const std::string name = testing::PrintToString(c.options);
        // Up to the byte sent: the close's restore sends a block of its own.
        const auto seen = requests(r.err.substr(0, r.err.find("DosWrite")));
        // On a pty (no CTS) every session sends with RTS/CTS off.
        const size_t lastBlock = lastIndexOf(seen, "0x53");
        ASSERT_NE(lastBlock, std::string::npos) << name << "\n" << r.err;
        EXPECT_EQ(lastBlock, lastIndexOf(seen, "0x53 [64 00 64 00 01")) << name << "\n" << r.err;
        EXPECT_EQ(looksForCts(seen), c.looks) << name << "\n" << r.err;
    }
    for (const std::string flow : {"hard", "none"}) {
        TerminalSession s({"term", pty.slavePath(), "--flow", flow}, {{"COMPORT_TRACE", "1"}});
        ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
        const size_t mark = s.screen().size();
        s.type("\x01u");
        ASSERT_TRUE(s.waitFor("bit rate 230400")) << s.screen();
        const auto after = requests(s.screen().substr(mark));
        EXPECT_NE(lastIndexOf(after, "0x43 [00 84 03 00 00]"), std::string::npos) << flow;
        EXPECT_EQ(lastIndexOf(after, "0x53"), std::string::npos)
            << flow << ": a control block, and the class's look for CTS with it\n"
            << s.screen().substr(mark);
        s.type("\x01x");
        EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
    }
}

// A pty has no modem lines: the keys that move them say the driver refused,
// rather than telling of a change that did not happen.
TEST(TermLines, KeysOnAPtySayTheLinesAreRefused) {
    PtyPair pty;
    TerminalSession s({"term", pty.slavePath()});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    s.type("\x01t");
    ASSERT_TRUE(s.waitFor("the driver refused to set DTR")) << s.screen();
    s.type("\x01p");
    ASSERT_TRUE(s.waitFor("the driver refused to set DTR")) << s.screen();
    s.type("\x01g");
    ASSERT_TRUE(s.waitFor("the driver refused to set RTS")) << s.screen();
    // The status shows what the driver holds: no modem lines to read or set,
    // neither "off" nor what the keys asked for.
    s.type("\x01m");
    EXPECT_TRUE(s.waitFor("modem lines: not readable on this device")) << s.screen();
    EXPECT_TRUE(s.waitFor("no DTR or RTS to set on this device")) << s.screen();
    EXPECT_EQ(s.screen().find("DSR off"), std::string::npos) << s.screen();
    EXPECT_EQ(s.screen().find("DTR off"), std::string::npos) << s.screen();
    EXPECT_EQ(s.screen().find("DTR pulsed"), std::string::npos) << s.screen();
    s.type("\x01x");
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
    s.type("\x01x");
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

// ---- Scripts that end ----------------------------------------------------------

// A device that talks all the time ("tick" every 50 ms) and answers a line
// ending in CR after 100 ms: ERROR to AT, HI (after 1.5 s) to LATE.
class ChattyDevice {
  public:
    explicit ChattyDevice(const SocatPair& pair) : fd_(pair.openPeer()) {
        ::fcntl(fd_, F_SETFL, O_NONBLOCK); // never held by a full line
        thread_ = std::thread([this] {
            std::string line;
            auto next = Clock::now();
            std::optional<Clock::time_point> answerAt;
            std::string answer;
            // Once the session has ended nobody reads: a write may fail.
            const auto offer = [this](const char* data, size_t size) {
                if (::write(fd_, data, size) < 0) return;
            };
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 10) > 0) {
                    char c;
                    if (::read(fd_, &c, 1) == 1 && (line += c).back() == '\r') {
                        answer = line == "AT\r" ? "ERROR\r\n" : "HI\r\n";
                        answerAt = Clock::now() + (line == "LATE\r" ? 1500ms : 100ms);
                        line.clear();
                    }
                }
                if (answerAt && Clock::now() >= *answerAt) {
                    offer(answer.data(), answer.size());
                    answerAt.reset();
                }
                if (chatty && Clock::now() >= next) {
                    offer("tick\r\n", 6);
                    next += 50ms;
                }
            }
        });
    }
    ~ChattyDevice() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::atomic<bool> chatty{true};

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --wait bounds the whole exchange however the device talks, --expect
// decides the exit status, --timeout bounds a run; piped input waits for
// its answer as --send does. Each case must end well within its bound (it
// ran forever before).
TEST(TermScripting, BoundsEndAChattyExchangeAndExpectDecides) {
    TempDir dir;
    SocatPair pair(dir.path());
    ChattyDevice device(pair);
    struct Case {
        std::vector<std::string> args;
        std::string input; // piped; empty: none (/dev/null)
        bool chatty;
        int exit;
        std::string out, err; // found in them
    };
    const Case cases[] = {
        {{"--send", "AT^M", "--wait", "500"}, "", true, 0, "tick", ""},
        {{"--send", "AT^M", "--expect", "OK", "--wait", "800"},
         "",
         true,
         1,
         "ERROR",
         "no match for \"OK\" within 800 ms"},
        {{"--send", "AT^M", "--expect", "ERR(OR)", "--expect", "tick", "--wait", "20000"},
         "",
         true,
         0,
         "ERROR",
         ""},
        {{"--expect", "OK", "--timeout", "700"},
         "",
         true,
         1,
         "tick",
         "no match for \"OK\" within 700 ms"},
        {{"--timeout", "700"}, "", true, 1, "tick", "--timeout: 700 ms passed"},
        {{"--wait", "700"}, "AT\r", true, 0, "ERROR", ""},
        {{"--wait", "3000"}, "LATE\r", false, 0, "HI", ""},
    };
    for (const Case& c : cases) {
        device.chatty = c.chatty;
        std::vector<std::string> args = {"term", pair.a(), "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string name = testing::PrintToString(c.args);
        std::string script = "printf '%s' \"$1\" | \"$0\" term \"$2\" -q";
        for (const std::string& a : c.args)
            script += " '" + a + "'";
        const auto start = Clock::now();
        const Result r = c.input.empty() ? run(args) : [&] {
            Child child({"-c", script, toolPath(), c.input, pair.a()}, {}, "/bin/sh");
            child.start();
            return child.finish();
        }();
        EXPECT_LT(Clock::now() - start, 12s) << name;
        EXPECT_FALSE(r.timedOut) << name;
        EXPECT_EQ(r.exitCode(), c.exit) << name << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << name << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << name << r.err;
    }
}

// A port server that floods from the first moment and never reads what it
// is sent, by RFC 2217 (so the option talk goes unanswered too) and by raw
// TCP: --wait bounds the run, and --expect fails within it. The fault was
// intermittent (4 runs of 6 took 16 to 18 s where 1.9 s was due), so each
// case runs several times. The open's own time (the unanswered talk) is
// that of a run against the same server silent, measured here.
TEST(TermScripting, AServerThatFloodsAndNeverReadsEndsWithinTheWait) {
    struct Outcome {
        Result result;
        std::chrono::milliseconds took;
    };
    auto runAgainst = [](const std::string& scheme, bool flood,
                         const std::vector<std::string>& options,
                         std::chrono::milliseconds killAfter) {
        testsupport::ScriptedServer server({});
        server.stopReading();
        server.flood(flood);
        std::string url = server.url();
        url.replace(0, url.find(':'), scheme);
        std::vector<std::string> args = {"term", url, "-q"};
        args.insert(args.end(), options.begin(), options.end());
        const auto start = Clock::now();
        Child child(args);
        child.start();
        Result r = child.finish(killAfter);
        return Outcome{std::move(r),
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
    };
    struct Case {
        std::vector<std::string> options;
        int exit;
        std::string err;
    };
    const Case cases[] = {
        {{"--send", "AT^M", "--wait", "500"}, 0, ""},
        {{"--send", "AT^M", "--expect", "OK", "--wait", "500"},
         1,
         "no match for \"OK\" within 500 ms"},
    };
    for (const std::string scheme : {"rfc2217", "tcp"}) {
        std::chrono::milliseconds open{0};
        for (int i = 0; i < 2; ++i)
            open = std::max(
                open,
                runAgainst(scheme, false, {"--send", "AT^M", "--wait", "0"}, kRunTimeout).took);
        const auto limit = (2 * open + 1500ms) * (sanitizedBuild() ? 2 : 1);
        for (const Case& c : cases)
            for (int run = 0; run < 3; ++run) {
                const std::string name = scheme + " " + testing::PrintToString(c.options) +
                                         ", run " + std::to_string(run + 1);
                const Outcome o = runAgainst(scheme, true, c.options, 2 * limit);
                EXPECT_LT(o.took, limit) << name << " (open " << open.count() << " ms)";
                EXPECT_FALSE(o.result.timedOut) << name;
                EXPECT_EQ(o.result.exitCode(), c.exit) << name << o.result.err;
                EXPECT_NE(o.result.out.find("ffff"), std::string::npos) << name;
                EXPECT_NE(o.result.err.find(c.err), std::string::npos) << name << o.result.err;
            }
    }
}

// Standard output closed (head has read its line): the session ends at
// once, exit status 1, one line on standard error. Standard output that
// blocks (a reader that stops reading) does not hold off the exit key nor
// the first SIGTERM.
TEST(TermScripting, StdoutClosedEndsTheSessionAndBlockedStdoutHoldsOffNoExit) {
    TempDir dir;
    SocatPair pair(dir.path());
    ChattyDevice device(pair);
    // The tool's own exit status, out of a POSIX pipeline: on descriptor 3.
    Child headed({"-c",
                  "exec 3>&1; { \"$0\" term \"$1\" -q </dev/null 3>&-; echo \"tool $?\" >&3; } | "
                  "head -n1 >/dev/null",
                  toolPath(), pair.a()},
                 {}, "/bin/sh");
    const auto start = Clock::now();
    headed.start();
    const Result r = headed.finish();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(r.out, "tool 1\n") << r.err;
    EXPECT_EQ(r.err, "comport: standard output closed: session ended\n");

    for (const bool bySignal : {false, true}) {
        TerminalSession s({"term", pair.a()});
        ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
        // Unread, the screen fills and the tool's writes block.
        const int flood = pair.openPeer();
        ASSERT_GE(flood, 0);
        ::fcntl(flood, F_SETFL, O_NONBLOCK);
        const std::string block(65536, 'f');
        for (const auto until = Clock::now() + 2s; Clock::now() < until;)
            if (::write(flood, block.data(), block.size()) <= 0) ::usleep(10'000);
        if (bySignal)
            ::kill(s.pid(), SIGTERM);
        else
            s.type("\x01x");
        // Not a byte read from the screen while it ends.
        int status = 0;
        pid_t done = 0;
        for (const auto until = Clock::now() + 5s; done == 0 && Clock::now() < until;)
            if ((done = ::waitpid(s.pid(), &status, WNOHANG)) == 0) ::usleep(10'000);
        EXPECT_EQ(done, s.pid()) << (bySignal ? "SIGTERM" : "Ctrl-A x") << " did not end it";
        if (done == s.pid()) s.forget();
        ::close(flood);
    }
}

} // namespace
