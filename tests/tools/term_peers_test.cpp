// comport term against real peers: a socat pty pair as the line, picocom as
// the other program that wants the port, lrzsz for file transfers. The
// tool runs on a pseudo-terminal of its own that plays keyboard and screen.
#include "kernel_opens.h"
#include "tool_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace tooltest;
using testsupport::TempDir;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ---- The port-in-use lock ------------------------------------------------------

TEST(TermLock, PicocomAndComportEachRefuseAPortTheOtherHolds) {
    REQUIRE_PROGRAM("picocom");
    TempDir dir;
    SocatPair pair(dir.path());
    {
        TerminalSession picocom({"--quiet", pair.a()}, {}, findProgram("picocom"));
        ::usleep(300000);
        for (const char* command : {"term", "status"}) {
            const Result r = run({command, pair.a()});
            EXPECT_EQ(r.exitCode(), 1) << command;
            EXPECT_EQ(r.err, "comport: " + pair.a() + ": in use by another program\n") << command;
        }
        // --no-lock opens it all the same.
        const Result unlocked = run({"term", pair.a(), "--no-lock", "--wait", "0"});
        EXPECT_EQ(unlocked.exitCode(), 0) << unlocked.err;
    }
    TerminalSession comport({"term", pair.a()});
    ASSERT_TRUE(comport.waitFor("x exits")) << comport.screen();
    TerminalSession picocom({"--quiet", pair.a()}, {}, findProgram("picocom"));
    EXPECT_EQ(picocom.wait(20s) != 0, true);
    EXPECT_NE(picocom.screen().find("cannot lock"), std::string::npos) << picocom.screen();
    comport.type("\x01x");
    EXPECT_TRUE(exitedWith(comport.wait(), 0));
}

// A relative name with a slash is taken from the current directory, a
// link (as in /dev/serial/by-id) is followed, and the name is shown as given.
TEST(TermNames, RelativePathsAndLinksOpenTheDevice) {
    TempDir dir;
    SocatPair pair(dir.path());
    std::filesystem::create_directory(dir.path() + "/by-id");
    std::filesystem::create_symlink(pair.a(), dir.path() + "/by-id/usb-Test_Adapter-if00");
    for (const std::string& name :
         {std::string("./a"), std::string("by-id/usb-Test_Adapter-if00")}) {
        const int peer = pair.openPeer();
        ASSERT_GE(peer, 0);
        TerminalSession s({"term", name, "--send", "hi", "--wait", "0"}, {}, "", dir.path());
        EXPECT_TRUE(exitedWith(s.wait(), 1)) << name << s.screen(); // sent; no answer
        EXPECT_NE(s.screen().find("no answer from " + name), std::string::npos) << s.screen();
        EXPECT_EQ(readPeer(peer, 200ms, 2), "hi") << name;
        ::close(peer);
    }
}

// ---- A send the far end does not take ------------------------------------------

// Nobody reads b: once socat's and the pty's buffers are full, every write
// to a is held. The time from the request to the end is compared with
// picocom's in the same setup.
std::chrono::milliseconds timeToEnd(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::function<void(TerminalSession&)>& end,
                                    bool* restored, std::string* screen) {
    TerminalSession s(args, {}, program);
    ::usleep(500000); // the program has the port and the keyboard
    const std::string burst(100 * 1024, 'k');
    // The keyboard is read all along, the send held or not.
    EXPECT_EQ(s.typeWithin(burst, 5s), burst.size()) << program;
    ::usleep(300000);
    const auto start = Clock::now();
    end(s);
    const int status = s.wait(20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (restored) *restored = s.terminalRestored();
    if (screen) *screen = s.screen();
    EXPECT_NE(status, -1);
    return took;
}

TEST(TermHeldSend, QuitKeyAndSignalsEndWithinASecond) {
    REQUIRE_PROGRAM("picocom");
    TempDir dir;
    SocatPair pair(dir.path());
    const auto picocomTime = timeToEnd(
        findProgram("picocom"), {"--quiet", pair.a()},
        [](TerminalSession& s) { ::kill(s.pid(), SIGTERM); }, nullptr, nullptr);
    const auto limit = std::max<std::chrono::milliseconds>(1000ms, 2 * picocomTime);

    struct Way {
        const char* name;
        std::function<void(TerminalSession&)> end;
    };
    const Way ways[] = {
        {"SIGTERM", [](TerminalSession& s) { ::kill(s.pid(), SIGTERM); }},
        {"SIGHUP", [](TerminalSession& s) { ::kill(s.pid(), SIGHUP); }},
        {"Ctrl-A q", [](TerminalSession& s) { s.typeWithin("\x01x", 1s); }},
    };
    for (const Way& way : ways) {
        bool restored = false;
        std::string screen;
        const auto took = timeToEnd("", {"term", pair.a()}, way.end, &restored, &screen);
        EXPECT_LT(took, limit) << way.name << " (picocom: " << picocomTime.count() << " ms)\n"
                               << screen;
        EXPECT_TRUE(restored) << way.name;
    }
    // --send with more than the far end takes: a signal ends it too.
    TerminalSession send({"term", pair.a(), "--send", std::string(100 * 1024, 's')});
    ::usleep(800000);
    const auto start = Clock::now();
    ::kill(send.pid(), SIGTERM);
    const int status = send.wait(20s);
    EXPECT_LT(Clock::now() - start, limit) << send.screen();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(send.terminalRestored());
}

// ---- A device that goes ------------------------------------------------------

TEST(TermDeviceGone, EndsWithTheMessageOrWaitsForItsReturn) {
    TempDir dir;
    SocatPair pair(dir.path());
    {
        TerminalSession s({"term", pair.a()});
        ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
        pair.stop();
        EXPECT_TRUE(exitedWith(s.wait(20s), 1)) << s.screen();
        EXPECT_NE(s.screen().find("comport: " + pair.a() + ": device gone"), std::string::npos)
            << s.screen();
        EXPECT_TRUE(s.terminalRestored());
    }
    pair.start();
    TerminalSession s({"term", pair.a(), "--reconnect", "--baud", "9600"});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    pair.stop();
    ASSERT_TRUE(s.waitFor("device gone")) << s.screen();
    ASSERT_TRUE(s.waitFor("waiting for " + pair.a() + " to come back")) << s.screen();
    pair.start();
    ASSERT_TRUE(s.waitFor("reconnected: " + pair.a() + " open at 9600 8N1")) << s.screen();
    const int peer = pair.openPeer();
    ASSERT_GE(peer, 0);
    writePeer(peer, "back again");
    EXPECT_TRUE(s.waitFor("back again")) << s.screen();
    s.type("ping");
    EXPECT_EQ(readPeer(peer, 300ms, 4), "ping");
    ::close(peer);
    s.type("\x01x");
    EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
    EXPECT_TRUE(s.terminalRestored());
}

// ---- Keys that change the line ---------------------------------------------------

termios settingsOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    termios t{};
    ::tcgetattr(fd, &t);
    ::close(fd);
    return t;
}

TEST(TermKeys, BitRateAndFlowControlChangeTheOpenPort) {
    TempDir dir;
    SocatPair pair(dir.path());
    TerminalSession s({"term", pair.a(), "--no-rtscts", "--escape", "t"});
    ASSERT_TRUE(s.waitFor("Ctrl-T x exits")) << s.screen();
    struct Step {
        std::string keys;
        std::string said;
        speed_t speed;
        bool rtsCts = false;
        bool xonXoff = false;
        bool twoStops = false;
    };
    const Step steps[] = {
        {"\x14u", "bit rate 230400", B230400},
        {"\x14"
         "d\x14"
         "d",
         "bit rate 57600", B57600},
        // A rate off the standard list goes to the driver as it is (a pty
        // takes any; a rate a real driver refuses is named on the real-driver
        // tier), and the next key steps from what the port has.
        {"\x14"
         "b31250\r",
         "bit rate 31250", CBAUDEX},
        {"\x14"
         "d",
         "bit rate 19200", B19200},
        {"\x14"
         "b9600\r",
         "bit rate 9600", B9600},
        {"\x14"
         "d",
         "bit rate 4800", B4800},
        {"\x14u", "bit rate 9600", B9600},
        {"\x14"
         "b12x\r",
         "the bit rate wants a number", B9600},
        {"\x14"
         "bfoo\x1b",
         "cancelled", B9600},
        {std::string("\x14") + "f", "flow control RTS/CTS", B9600, true, false},
        {std::string("\x14") + "f", "flow control XON/XOFF", B9600, false, true},
        {std::string("\x14") + "f", "no flow control", B9600},
        {"\x14v", "9600 8N1,", B9600},
        // A pty keeps the stop bits; it carries 8 bits and no parity
        // whatever it is told, and reports the setting made.
        {"\x14j", "2 stop bits", B9600, false, false, true},
        {"\x14y", "parity even", B9600, false, false, true},
        {"\x14i\x14y", "parity odd", B9600, false, false, true},
        {"\x14v", "9600 7O2,", B9600, false, false, true},
        {"\x14y\x14y\x14y\x14j", "1 stop bit", B9600},
        {"\x14?", "Ctrl-T then: x exit", B9600},
        {"\x14"
         "a",
         "no such key after Ctrl-T", B9600},
    };
    for (const Step& step : steps) {
        s.type(step.keys);
        EXPECT_TRUE(s.waitFor(step.said, 5s)) << step.said << "\n" << s.screen();
        const termios t = settingsOf(pair.a());
        EXPECT_EQ(cfgetospeed(&t), step.speed) << step.said;
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, step.rtsCts) << step.said;
        EXPECT_EQ((t.c_iflag & IXON) != 0, step.xonXoff) << step.said;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, step.twoStops) << step.said;
    }
    s.type("\x14m");
    EXPECT_TRUE(s.waitFor("lock: comport term")) << s.screen();
    s.type("\x14x");
    EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
    // The settings, status and key lines fit an 80-column terminal, and the
    // key list has every key of the table (x too).
    std::istringstream lines(s.screen());
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 81u) << line; // with the CR of the raw keyboard
    for (const std::string key : {" x exit", " q quit, port as is", " g RTS", " p pulse DTR",
                                  " w hex input", " Ctrl-T send Ctrl-T"})
        EXPECT_NE(s.screen().find(key), std::string::npos) << key;
}

// --line-delay pauses after each line end typed, beside --delay's pause
// after each character: the gap before the byte after CR, against the gap
// between two plain characters of the same run.
TEST(TermKeys, LineDelayPausesAfterALineEnd) {
    TempDir dir;
    SocatPair pair(dir.path());
    const int peer = pair.openPeer();
    ASSERT_GE(peer, 0);
    TerminalSession s({"term", pair.a(), "--line-delay", "400"});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    s.type("ab\rc");
    std::vector<Clock::time_point> arrived;
    std::string got;
    const auto deadline = Clock::now() + 10s;
    while (got.size() < 4 && Clock::now() < deadline) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        if (::read(peer, &c, 1) == 1) {
            got += c;
            arrived.push_back(Clock::now());
        }
    }
    ASSERT_EQ(got, "ab\rc");
    const auto plain = arrived[1] - arrived[0];
    const auto afterLineEnd = arrived[3] - arrived[2];
    EXPECT_GE(afterLineEnd, 350ms);
    EXPECT_GT(afterLineEnd, plain + 300ms);
    s.type("\x01x");
    EXPECT_TRUE(exitedWith(s.wait(), 0));
    ::close(peer);
}

// ---- What is shown, sent and logged --------------------------------------------

TEST(TermBytes, MapsEchoHexTimestampsAndLog) {
    TempDir dir;
    SocatPair pair(dir.path());
    const std::string log = dir.path() + "/log";
    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += static_cast<char>(b);
    struct Case {
        std::vector<std::string> options;
        std::string fromPeer; // received by the tool
        std::string typed;
        std::string shown;    // must appear on the screen
        std::string peerGets; // exactly what reaches the peer
        std::string logged;   // the log's content, when --log is given
    };
    const Case cases[] = {
        {{"--imap", "crlf"}, "a\rb|", "", "a\nb|", "", ""},
        {{"--imap", "lfcrlf,delbs"}, "a\nb\x7f|", "", "a\r\nb\b|", "", ""},
        {{"--imap", "crcrlf"}, "a\rb|", "", "a\r\nb|", "", ""},
        {{"--omap", "crlf"}, "", "x\ry", "", "x\ny", ""},
        {{"--omap", "crcrlf,delbs"}, "", "x\ry\x7f", "", "x\r\ny\b", ""},
        {{"--omap", "lfcrlf"}, "", "x\ny", "", "x\r\ny", ""},
        // Local echo maps as picocom's by default (crcrlf,delbs): lines
        // typed do not overwrite each other.
        {{"--echo"}, "", "hello\rAT\x7f", "hello\r\nAT\b", "hello\rAT\x7f", ""},
        {{"-c", "--emap", "none"}, "", "a\rb", "a\rb", "a\rb", ""},
        {{"--echo", "--omap", "crlf"}, "", "a\r", "a\n", "a\n", ""},
        {{"--hex"}, "AT\r\n", "", "41 54 0d 0a", "", ""},
        {{"--log", log}, everyByte, "", "", "", everyByte},
        {{"--log", log, "--imap", "crlf"}, "x\ry", "", "x\ny", "", "x\ry"},
        {{"--imap", "igncr"}, "a\r\nb|", "", "a\nb|", "", ""},
        {{"--imap", "lfcr,bsdel"}, "a\nb\b|", "", "a\rb\x7f|", "", ""},
        // A device's escape sequences (a window title, a cursor-position
        // request) are shown, not obeyed.
        {{"--imap", "spchex"},
         "\x1b]0;owned\x07\x1b[6n\t\r\n|",
         "",
         "[1b]]0;owned[07][1b][6n\t\r\n|",
         "",
         ""},
        {{"--imap", "tabhex,8bithex"}, "a\tb\xe9|", "", "a[09]b[e9]|", "", ""},
        {{"--omap", "igncr,lfcr"}, "", "x\ry\n", "", "xy\r", ""},
        {{"--echo", "--emap", "crcrlf"}, "", "a\r", "a\r\n", "a\r", ""},
        // With what is sent, the log is in lines marked with the direction.
        {{"--log", log, "--log-sent"}, "", "out", "", "out", "> out\n"},
        {{"--log", log, "--log-sent", "--log-raw"}, "", "out", "", "out", "out"},
        // The init string is logged as the bytes its caret escapes send.
        {{"--log", log, "--log-sent", "-t", "i^m^^x^[^~^"},
         "",
         "",
         "",
         "i\r^x\x1b",
         "> i\r^x\x1b\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(log);
        std::vector<std::string> args = {"term", pair.a()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string name;
        for (const std::string& o : c.options)
            name += o + " ";
        const int peer = pair.openPeer();
        ASSERT_GE(peer, 0);
        TerminalSession s(args);
        ASSERT_TRUE(s.waitFor("x exits")) << name << s.screen();
        if (!c.fromPeer.empty()) writePeer(peer, c.fromPeer);
        if (!c.typed.empty()) s.type(c.typed);
        if (!c.shown.empty()) {
            EXPECT_TRUE(s.waitFor(c.shown, 5s)) << name << s.screen();
        }
        EXPECT_EQ(readPeer(peer, 300ms, c.peerGets.size()), c.peerGets) << name;
        if (!c.logged.empty()) {
            const auto deadline = Clock::now() + 5s;
            while (Clock::now() < deadline && std::filesystem::file_size(log) < c.logged.size())
                ::usleep(10000);
        }
        s.type("\x01x");
        EXPECT_TRUE(exitedWith(s.wait(), 0)) << name;
        ::close(peer);
        if (!c.logged.empty()) {
            std::ifstream in(log, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content, c.logged) << name;
        }
    }
}

TEST(TermBytes, TimestampsStartEachLineAndHexShowsTheText) {
    TempDir dir;
    SocatPair pair(dir.path());
    const int peer = pair.openPeer();
    ASSERT_GE(peer, 0);
    TerminalSession s({"term", pair.a(), "--timestamps"});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    writePeer(peer, "one\ntwo\n");
    ASSERT_TRUE(s.waitFor("two\n")) << s.screen();
    EXPECT_TRUE(std::regex_search(
        s.screen(),
        std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] one\n\[\d\d:\d\d:\d\d\.\d{3}\] two\n)")))
        << s.screen();
    s.type("\x01x");
    s.wait();

    TerminalSession hex({"term", pair.a(), "--hex"});
    ASSERT_TRUE(hex.waitFor("x exits")) << hex.screen();
    writePeer(peer, std::string("OK\0\x01", 4));
    EXPECT_TRUE(hex.waitFor("4f 4b 00 01")) << hex.screen();
    EXPECT_TRUE(hex.waitFor("OK..")) << hex.screen();
    hex.type("\x01x");
    hex.wait();
    ::close(peer);
}

TEST(TermBytes, KeysToggleEchoTimestampsHexLogAndHexInput) {
    TempDir dir;
    SocatPair pair(dir.path());
    const std::string log = dir.path() + "/log";
    const int peer = pair.openPeer();
    ASSERT_GE(peer, 0);
    TerminalSession s({"term", pair.a(), "--log", log});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    auto expectScreen = [&s](const std::string& pattern) {
        const auto deadline = Clock::now() + 5s;
        while (!std::regex_search(s.screen(), std::regex(pattern)) && Clock::now() < deadline)
            s.readScreen(50);
        EXPECT_TRUE(std::regex_search(s.screen(), std::regex(pattern))) << pattern << "\n"
                                                                        << s.screen();
    };
    s.type("\x01"
           "c");
    ASSERT_TRUE(s.waitFor("local echo on")) << s.screen();
    s.type("hi");
    EXPECT_EQ(readPeer(peer, 200ms, 2), "hi");
    EXPECT_TRUE(s.waitFor("hi")) << s.screen();
    // Time stamps, in turn: time of day, ISO 8601, delta; what was typed is
    // marked apart from what arrived.
    s.type("\x01n");
    ASSERT_TRUE(s.waitFor("timestamps time")) << s.screen();
    writePeer(peer, "rx\n");
    expectScreen(R"(\[\d\d:\d\d:\d\d\.\d{3}\] rx\n)");
    s.type("tx");
    expectScreen(R"(\[\d\d:\d\d:\d\d\.\d{3}\] > tx)");
    readPeer(peer, 200ms, 2);
    s.type("\x01n");
    ASSERT_TRUE(s.waitFor("timestamps iso8601")) << s.screen();
    writePeer(peer, "iso\n");
    expectScreen(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\] iso\n)");
    s.type("\x01n");
    ASSERT_TRUE(s.waitFor("timestamps delta")) << s.screen();
    writePeer(peer, "one\n");
    ::usleep(300000);
    writePeer(peer, "two\n");
    expectScreen(R"(\[\+0\.[2-9]\d\d\] two\n)");
    s.type("\x01n\x01"
           "c");
    ASSERT_TRUE(s.waitFor("local echo off")) << s.screen();
    // Hex display on and off.
    s.type("\x01#");
    ASSERT_TRUE(s.waitFor("hex display on")) << s.screen();
    writePeer(peer, "AB");
    EXPECT_TRUE(s.waitFor("41 42")) << s.screen();
    s.type("\x01#");
    ASSERT_TRUE(s.waitFor("hex display off")) << s.screen();
    // The log stopped and started again.
    s.type("\x01l");
    ASSERT_TRUE(s.waitFor("log stopped: " + log)) << s.screen();
    writePeer(peer, "hidden");
    EXPECT_TRUE(s.waitFor("hidden")) << s.screen();
    s.type("\x01l");
    ASSERT_TRUE(s.waitFor("logging to " + log)) << s.screen();
    writePeer(peer, "kept");
    EXPECT_TRUE(s.waitFor("kept")) << s.screen();
    // Hex input: pairs of digits, Enter sends them.
    s.type("\x01w");
    ASSERT_TRUE(s.waitFor("hex> ")) << s.screen();
    s.type("41 42:0d\r");
    EXPECT_EQ(readPeer(peer, 200ms, 3), "AB\r");
    s.type("4x\r");
    EXPECT_TRUE(s.waitFor("not pairs of hex digits")) << s.screen();
    s.type("\x01w");
    EXPECT_TRUE(s.waitFor("hex input off")) << s.screen();
    s.type("plain");
    EXPECT_EQ(readPeer(peer, 200ms, 5), "plain");
    s.type("\x01x");
    EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
    ::close(peer);
    const std::string logged = readFile(log);
    EXPECT_NE(logged.find("kept"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("hidden"), std::string::npos) << logged;
}

// A log that another user could have chosen or could hold up (a link, a
// FIFO, a device, their file) or that cannot be made is refused before the
// port is opened (no line pulse: a typo resets no board), exit status 2.
TEST(TermLog, AnythingButAFileOfTheUsersIsRefusedBeforeThePortIsOpened) {
    TempDir dir;
    PtyPair pty;
    testsupport::KernelOpens kernel(pty.slavePath(), 1);
    ASSERT_TRUE(kernel.watching());
    const std::string target = dir.path() + "/target";
    std::filesystem::create_symlink(target, dir.path() + "/link");
    std::filesystem::create_directory(dir.path() + "/dir");
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    // What another user plants in a sticky world-writable directory (/tmp).
    const std::string sticky = dir.path() + "/sticky";
    std::filesystem::create_directory(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::mkfifo((sticky + "/fifo").c_str(), 0666), 0);
        ASSERT_EQ(::chown((sticky + "/fifo").c_str(), 65534, 65534), 0);
        std::ofstream(sticky + "/file") << "";
        ASSERT_EQ(::chown((sticky + "/file").c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string path;
        std::string why;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {dir.path() + "/link", "a symbolic link, not a regular file"},
        {dir.path() + "/none/log", "no such directory"},
        {dir.path() + "/dir", "a directory, not a regular file"},
        {dir.path() + "/fifo", "a FIFO, not a regular file"},
        {"/dev/null", "a character device, not a regular file"},
        {sticky + "/fifo", "a FIFO, not a regular file", true},
        {sticky + "/file", "belongs to another user (uid 65534)", true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        // A reader on a FIFO, as the other user would have, so that a
        // non-blocking open of it would succeed.
        const bool fifo = c.path.ends_with("fifo");
        const int reader = fifo ? ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const Result r =
            run({"term", pty.slavePath(), "--log", c.path, "--log-sent", "--send", "hunter2"});
        EXPECT_EQ(r.exitCode(), 2) << c.path << ": " << r.err;
        EXPECT_EQ(r.err, "comport term: " + c.path + ": " + c.why + "; no log written\n");
        const auto k = kernel.take();
        EXPECT_EQ(k.opens, 0) << c.path << ": the port was opened";
        if (reader >= 0) {
            char got[16];
            EXPECT_LE(::read(reader, got, sizeof got), 0) << c.path << " was written to";
            ::close(reader);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    if (!root) GTEST_SKIP() << "the cases of another user's FIFO and file need root (to be nobody)";
}

// The l key starts a log in a file it asks for and stops it; with time
// stamps and what is sent, each line is stamped and marked with its
// direction, as tio's log.
TEST(TermLog, TheKeyStartsAStampedLogWithDirections) {
    TempDir dir;
    SocatPair pair(dir.path());
    const std::string log = dir.path() + "/session.log";
    const int peer = pair.openPeer();
    ASSERT_GE(peer, 0);
    TerminalSession s({"term", pair.a(), "--timestamps", "--log-sent"});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    writePeer(peer, "before\n");
    ASSERT_TRUE(s.waitFor("before")) << s.screen();
    s.type("\x01l");
    ASSERT_TRUE(s.waitFor("log to file: ")) << s.screen();
    s.type(log + "\r");
    ASSERT_TRUE(s.waitFor("logging to " + log)) << s.screen();
    writePeer(peer, "rx1\nrx2\n");
    ASSERT_TRUE(s.waitFor("rx2")) << s.screen();
    s.type("tx\r");
    EXPECT_EQ(readPeer(peer, 200ms, 3), "tx\r");
    s.type("\x01l");
    ASSERT_TRUE(s.waitFor("log stopped: " + log)) << s.screen();
    writePeer(peer, "after\n");
    ASSERT_TRUE(s.waitFor("after")) << s.screen();
    s.type("\x01x");
    EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
    ::close(peer);
    const std::string stamp = R"(\[\d\d:\d\d:\d\d\.\d{3}\] )";
    const std::string logged = readFile(log);
    EXPECT_TRUE(std::regex_match(
        logged, std::regex(stamp + "< rx1\n" + stamp + "< rx2\n" + stamp + "> tx\r\n")))
        << logged;
}

// z throws away what waits to be sent (here held by the peer's XOFF); e
// clears the screen.
TEST(TermKeys, FlushDropsWhatWaitsAndClearClearsTheScreen) {
    TempDir dir;
    SocatPair pair(dir.path());
    const int peer = pair.openPeer();
    ASSERT_GE(peer, 0);
    TerminalSession s({"term", pair.a(), "--flow", "soft"});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    writePeer(peer, "\x13"); // XOFF: the tool's output is held
    ::usleep(200000);
    s.type("held"); // the write that the XOFF holds
    ::usleep(300000);
    s.type("more"); // waits behind it
    ::usleep(300000);
    s.type("\x01z");
    ASSERT_TRUE(s.waitFor("flushed")) << s.screen();
    writePeer(peer, "\x11"); // XON
    s.type("!");
    // The write already under way may finish; what waited behind it does not go.
    const std::string got = readPeer(peer, 300ms, 5);
    EXPECT_TRUE(got == "!" || got == "held!") << got;
    s.type("\x01"
           "e");
    EXPECT_TRUE(s.waitFor("\x1b[H\x1b[2J")) << s.screen();
    s.type("\x01x");
    EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
    ::close(peer);
}

// A write that fails is said once and ends the run with status 1; what
// arrives is still shown. A file-size limit of 0 makes every write fail.
TEST(TermLog, AWriteErrorIsSaidOnceAndEndsWithStatus1) {
    TempDir dir;
    PtyPair pty;
    const std::string log = dir.path() + "/log";
    Child full({"-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\"", toolPath(), "term",
                pty.slavePath(), "--log", log, "--send", "x", "--wait", "3000"},
               {}, "/bin/sh");
    full.start();
    EXPECT_EQ(text(pty.read(1, 15s)), "x");
    pty.write("OK\r\n");
    const Result r = full.finish();
    EXPECT_EQ(r.exitCode(), 1) << r.err;
    EXPECT_EQ(r.out, "OK\r\n");
    EXPECT_EQ(r.err,
              "comport: " + log + ": cannot write the log (File too large); logging stopped\n");
}

// ---- File transfers with lrzsz -----------------------------------------------------

std::string randomBytes(size_t size) {
    std::mt19937 random(42);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// lrzsz's program on the peer's end of the pair, in dir.
pid_t startPeerProgram(const SocatPair& pair, const std::string& dir,
                       const std::vector<std::string>& argv) {
    const int peer = pair.openPeer();
    if (peer < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(peer, 0);
        ::dup2(peer, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        if (::chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(peer);
    return pid;
}

TEST(TermTransfer, SendsAndReceivesAFileWithLrzsz) {
    REQUIRE_PROGRAM("sz");
    REQUIRE_PROGRAM("rz");
    TempDir dir;
    SocatPair pair(dir.path());
    const std::string here = dir.path() + "/here";
    const std::string there = dir.path() + "/there";
    std::filesystem::create_directory(here);
    std::filesystem::create_directory(there);
    const std::string content = randomBytes(3 << 20);
    std::ofstream(here + "/out.bin", std::ios::binary) << content;
    std::ofstream(there + "/back.bin", std::ios::binary) << content.substr(0, 1 << 20);

    TerminalSession s({"term", pair.a()}, {}, "", here);
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();

    const pid_t receiver = startPeerProgram(pair, there, {"rz"});
    ASSERT_GT(receiver, 0);
    s.type("\x01s");
    ASSERT_TRUE(s.waitFor("file to send: ")) << s.screen();
    s.type(here + "/out.bin\r");
    // The result starts a line of its own, whatever sz's progress left.
    EXPECT_TRUE(s.waitFor("\r\ncomport: transfer done", 120s)) << s.screen();
    int status = 0;
    ::waitpid(receiver, &status, 0);
    EXPECT_TRUE(exitedWith(status, 0));
    EXPECT_TRUE(readFile(there + "/out.bin") == content) << "the file sent differs";

    const pid_t sender = startPeerProgram(pair, there, {"sz", "back.bin"});
    ASSERT_GT(sender, 0);
    s.type("\x01r");
    ASSERT_TRUE(s.waitFor("receive, arguments: ")) << s.screen();
    s.type("\r");
    EXPECT_TRUE(s.waitFor("transfer done", 120s)) << s.screen();
    ::waitpid(sender, &status, 0);
    EXPECT_TRUE(exitedWith(status, 0));
    EXPECT_TRUE(readFile(here + "/back.bin") == content.substr(0, 1 << 20))
        << "the file received differs";

    s.type("\x01x");
    EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
}

TEST(TermTransfer, AMissingProgramIsOneLine) {
    TempDir dir;
    SocatPair pair(dir.path());
    TerminalSession s({"term", pair.a()}, {{"PATH", dir.path()}});
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
    s.type("\x01r");
    ASSERT_TRUE(s.waitFor("receive, arguments: ")) << s.screen();
    s.type("\r");
    EXPECT_TRUE(s.waitFor("comport: rz: not found; install lrzsz\r\n")) << s.screen();
    // A file that is not there starts no program at all.
    s.type("\x01s");
    ASSERT_TRUE(s.waitFor("file to send: ")) << s.screen();
    s.type(dir.path() + "/missing\r");
    EXPECT_TRUE(s.waitFor(dir.path() + "/missing: no such file; nothing sent")) << s.screen();
    EXPECT_EQ(s.screen().find("sz: not found"), std::string::npos) << s.screen();
    s.type("\x01x");
    EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
}

// picocom's --send-cmd and --receive-cmd: any program, the words typed
// added; Tab completes the file name at the prompt; Ctrl-C ends a program
// that runs and gives the session back with how it ended.
TEST(TermTransfer, AnyProgramTabCompletesAndCtrlCCancels) {
    TempDir dir;
    SocatPair pair(dir.path());
    const std::string here = dir.path() + "/here";
    std::filesystem::create_directory(here);
    std::ofstream(here + "/notes.txt") << "line one\nline two\n";
    std::ofstream(here + "/nothing.bin") << "";
    const int peer = pair.openPeer();
    ASSERT_GE(peer, 0);
    TerminalSession s({"term", pair.a(), "--send-cmd", "cat", "--receive-cmd",
                       "sh -c 'echo started >&2; exec sleep 30'"},
                      {}, "", here);
    ASSERT_TRUE(s.waitFor("x exits")) << s.screen();

    s.type("\x01s");
    ASSERT_TRUE(s.waitFor("file to send: ")) << s.screen();
    s.type("no\t"); // completed as far as both names go
    ASSERT_TRUE(s.waitFor("not")) << s.screen();
    s.type("\t"); // no further: both are listed, and the prompt comes again
    ASSERT_TRUE(s.waitFor("notes.txt  nothing.bin")) << s.screen();
    ASSERT_TRUE(s.waitFor("file to send: not")) << s.screen();
    s.type("e\t");
    ASSERT_TRUE(s.waitFor("es.txt ")) << s.screen(); // one name fits: it is written out
    s.type("\r");
    EXPECT_EQ(readPeer(peer, 300ms, 18), "line one\nline two\n");
    EXPECT_TRUE(s.waitFor("transfer done")) << s.screen();

    s.type("\x01r");
    ASSERT_TRUE(s.waitFor("receive, arguments: ")) << s.screen();
    s.type("\r");
    ASSERT_TRUE(s.waitFor("started")) << s.screen();
    const auto cancelled = Clock::now();
    s.type("\x03");
    EXPECT_TRUE(s.waitFor("transfer cancelled: ended by signal 15")) << s.screen();
    EXPECT_LT(Clock::now() - cancelled, 5s);
    // The session goes on: keys reach the port again.
    s.type("after");
    EXPECT_EQ(readPeer(peer, 300ms, 5), "after");
    s.type("\x01x");
    EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
    ::close(peer);
}

// picocom's two ways out: x puts the port's settings back, q leaves them
// (and HUPCL clear, so the close drops no line).
TEST(TermKeys, ExitPutsThePortBackAndQuitLeavesItAsItIs) {
    for (const char key : {'x', 'q'}) {
        PtyPair pty;
        termios t{};
        tcgetattr(pty.slave(), &t);
        cfsetospeed(&t, B19200);
        cfsetispeed(&t, B19200);
        t.c_cflag |= HUPCL;
        tcsetattr(pty.slave(), TCSANOW, &t);
        TerminalSession s({"term", pty.slavePath(), "-b", "9600"});
        ASSERT_TRUE(s.waitFor("x exits")) << s.screen();
        s.type(std::string("\x01") + key);
        EXPECT_TRUE(exitedWith(s.wait(), 0)) << s.screen();
        tcgetattr(pty.slave(), &t);
        EXPECT_EQ(cfgetospeed(&t), key == 'x' ? B19200 : B9600) << key;
        EXPECT_EQ((t.c_cflag & HUPCL) != 0, key == 'x') << key;
    }
}

} // namespace
