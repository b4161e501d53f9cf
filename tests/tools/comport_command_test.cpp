// The comport command, run as a user runs it: as a child process, with its
// output captured, or on a real pseudo-terminal whose master side plays the
// keyboard and the screen. Ports are the built-in virtual modem, real
// pseudo-terminals and real Unix-domain sockets.
#include "fake_system.h"
#include "kernel_opens.h"
#include "port_server.h"
#include "scripted_server.h"
#include "tool_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

namespace {

using namespace std::chrono_literals;
using namespace tooltest;
using testsupport::PtyPair;
using testsupport::TempDir;
using testsupport::UnixSocketPeer;

// ---- demo -----------------------------------------------------------------

void expectCommonTranscript(const Result& r) {
    // A failed EXPECT lets the checks below run on, so a hung or crashed demo still shows which
    // transcript lines it reached.
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    // Each text is looked for from the start of the output, so this proves presence, not order.
    // The texts that end in \n also fix the end of their line; "GetAvgSendCPS(0) = " stops before
    // the figure, which is not checked.
    for (const char* line :
         {"-- OS2COMInit", ">> AT\n<< OK\n", ">> ATI\n", tool::HayesModem::kIdentification,
          ">> ATDT5551234\n", "<< CONNECT 115200\n", "<< Hello from ComPort\n",
          "GetAvgSendCPS(0) = ", "ExclusiveLock(\"demo\") = 1",
          "QueryExclusiveLockName = \"demo\", QueryCOMStatus = 3", "<< NO CARRIER\n",
          "-- ClosePort: IsOpen = 0", "Doing DosExit", "-- somFree", "demo complete"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n"
                                                       << r.out;
    // The reader's notice is part of the transcript, not a stray line.
    EXPECT_EQ(r.err, "");
}

TEST(ComportDemo, CompletesOnTheVirtualSerialDevice) {
    const Result r = run({"demo"});
    expectCommonTranscript(r);
    // The two modem line reports differ in DCD alone: on while the call is up, off once
    // QuickHangup has dropped DTR. Losing either one means the carrier did not follow the call.
    for (const char* line :
         {"BringRTSUp = 1", "CTS on, DSR on, RI off, DCD on",
          "QuickHangup = 1: DTR dropped, carrier gone", "CTS on, DSR on, RI off, DCD off"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n"
                                                       << r.out;
    // Hang-up by DTR: no escape needed.
    EXPECT_EQ(r.out.find("+++"), std::string::npos);
}

// The counterpart of the test above: with no DTR to drop, the hang-up has to go through the escape
// and ATH. The last text spans three lines, so OK, ATH and NO CARRIER must follow each other
// directly, in that order.
TEST(ComportDemo, CompletesOnAPseudoTerminalAndSaysWhatItCannotShow) {
    const Result r = run({"demo", "--pty"});
    expectCommonTranscript(r);
    for (const char* line : {"pseudo-terminal /dev/", "BringRTSUp = 0", "has no CTS line",
                             "a pseudo-terminal has no modem lines", "has no DTR line", ">> +++",
                             "<< OK\n>> ATH\n<< NO CARRIER\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n"
                                                       << r.out;
}

// ---- term, non-interactive -----------------------------------------------------

TEST(ComportTerm, SendPrintsTheVirtualModemsAnswer) {
    // One --send run: the argument as a user types it, with ^M or ^m standing for a carriage
    // return, and a part of what must come back.
    struct Case {
        const char* send;
        std::string answer;
    };
    // In the first case the modem echoes "AT\r" and then answers "\r\nOK\r\n", which joined give
    // "AT\r\r\nOK\r\n". The other answers leave the echo out. The dial command is in lower case to
    // show that neither the modem nor the ^m notation minds the case.
    const Case cases[] = {
        {"AT^M", "AT\r\r\nOK\r\n"}, // the modem echoes commands (E1)
        {"ATI^M", std::string("\r\n") + tool::HayesModem::kIdentification + "\r\n"},
        {"atdt5551234^m", "\r\nCONNECT 115200\r\n"},
        {"ATY^M", "\r\nERROR\r\n"},
    };
    // Each case is a process of its own, so the call that the third one dials is not still up when
    // the fourth sends its bad command.
    for (const Case& c : cases) {
        const Result r = run({"term", "--virtual-modem", "--send", c.send});
        EXPECT_EQ(r.exitCode(), 0) << c.send << ": " << r.err;
        EXPECT_NE(r.out.find(c.answer), std::string::npos) << c.send << ": got \"" << r.out << "\"";
        EXPECT_EQ(r.err, "") << c.send;
    }
}

TEST(ComportTerm, SendTalksToASocketPeerByPathAndByPipeName) {
    TempDir dir;
    // Both passes reach the same socket, dir/modem: first by its path, then as \PIPE\modem, which
    // the tool looks up under COMPORT_PIPE_DIR. The peer is made anew in each pass because it
    // takes one connection.
    for (const bool byPipeName : {false, true}) {
        UnixSocketPeer peer(dir.path() + "/modem");
        const std::string port = byPipeName ? "\\PIPE\\modem" : peer.path();
        Child child({"term", port, "--send", "ping^M", "--wait", "5000"},
                    {{"COMPORT_PIPE_DIR", dir.path()}});
        // start() and finish() are used here in place of run(), since the test must play the peer
        // while the child is still running.
        child.start();
        ASSERT_TRUE(peer.accept(15s)) << port;
        // Five bytes: the four letters and the one carriage return that ^M became.
        EXPECT_EQ(text(peer.read(5, 15s)), "ping\r") << port;
        peer.write("pong\r\n");
        const Result r = child.finish();
        EXPECT_EQ(r.exitCode(), 0) << port << ": " << r.err;
        // The whole output is compared: a socket peer echoes nothing, so the answer must stand
        // there alone, with no notice from the tool mixed in.
        EXPECT_EQ(r.out, "pong\r\n") << port;
    }
}

TEST(ComportTerm, SendSaysWhenNoAnswerComes) {
    TempDir dir;
    UnixSocketPeer peer(dir.path() + "/quiet");
    // The wait is short because it is spent in full: the peer below reads the request and stays
    // silent.
    Child child({"term", peer.path(), "--send", "hello", "--wait", "300"});
    child.start();
    ASSERT_TRUE(peer.accept(15s));
    // Reading the request first shows that the silence is the peer's and not a send that failed.
    EXPECT_EQ(text(peer.read(5, 15s)), "hello");
    const Result r = child.finish();
    EXPECT_EQ(r.exitCode(), 1); // a script can tell
    EXPECT_EQ(r.out, "");
    // The notice goes to standard error, so a script that captures the output gets an empty answer
    // and not a sentence. It repeats the port and the wait as they were given.
    EXPECT_NE(r.err.find("no answer from " + peer.path() + " within 300 ms"), std::string::npos)
        << r.err;
}

// ---- term, interactive ------------------------------------------------------

TEST(ComportTerm, InteractiveSessionWithTheVirtualModem) {
    TerminalSession s({"term", "--virtual-modem"});
    // The session types nothing until this prompt shows that the tool is up; without it the later
    // steps would fail for no reason of their own, hence ASSERT.
    ASSERT_TRUE(s.waitFor("Ctrl-A x exits")) << s.screen();
    s.type("AT\r");
    EXPECT_TRUE(s.waitFor("AT\r\r\nOK\r\n")) << s.screen();
    // \x01 is Ctrl-A, and the key after it is a command to the tool, not data. A C++ hex escape
    // takes in every hex digit that follows, so "\x01x" is two characters but "\x01b" would be the
    // single character 0x1b; split the literal before adding a command key from 0-9 or a-f.
    s.type("\x01?");
    EXPECT_TRUE(s.waitFor("x exit")) << s.screen();
    s.type("ATDT5551234\r");
    EXPECT_TRUE(s.waitFor("CONNECT 115200")) << s.screen();
    s.type("\x01m");
    // DCD is on here because the call dialled above is up; the same report after the DTR toggle
    // must show it off.
    EXPECT_TRUE(s.waitFor("CTS on, DSR on, RI off, DCD on, DTR on")) << s.screen();
    EXPECT_TRUE(s.waitFor("lock: comport term")) << s.screen();
    // Dropping DTR hangs the modem up; raising it again leaves it idle.
    s.type("\x01t");
    EXPECT_TRUE(s.waitFor("NO CARRIER")) << s.screen();
    s.type("\x01m");
    EXPECT_TRUE(s.waitFor("DCD off, DTR off")) << s.screen();
    s.type("\x01t");
    EXPECT_TRUE(s.waitFor("DTR on")) << s.screen();
    // The DTR drop ended the first call, so a second one is dialled to give the hang-up key a
    // carrier to take down.
    s.type("ATDT1\r");
    EXPECT_TRUE(s.waitFor("CONNECT 115200")) << s.screen();
    s.type("\x01o");
    // QuickHangup returns before the modem's answer is shown.
    EXPECT_TRUE(s.waitFor("hung up: no carrier")) << s.screen();
    EXPECT_TRUE(s.waitFor("NO CARRIER")) << s.screen();
    s.type("\x01x");
    // wait() gives a raw wait status, so WIFEXITED has to hold before WEXITSTATUS means anything.
    // Quitting by key is a normal end, with status 0.
    const int status = s.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s.screen();
    // Checked after the exit, since the tool keeps the keyboard raw for as long as the session
    // runs.
    EXPECT_TRUE(s.terminalRestored());
}

TEST(ComportTerm, InteractiveSessionWithASocketPeer) {
    TempDir dir;
    UnixSocketPeer peer(dir.path() + "/peer");
    TerminalSession s({"term", peer.path()});
    ASSERT_TRUE(peer.accept(15s));
    ASSERT_TRUE(s.waitFor("Ctrl-A x exits")) << s.screen();
    // A pipe has no flow control to show.
    EXPECT_NE(s.screen().find(peer.path() + " open (a pipe)"), std::string::npos) << s.screen();
    // The prompt has already been seen, so the opening notice is on the screen by now and a
    // missing "RTS/CTS" is not just one that has yet to come.
    EXPECT_EQ(s.screen().find("RTS/CTS"), std::string::npos) << s.screen();
    s.type("hello\r");
    EXPECT_EQ(text(peer.read(6, 15s)), "hello\r");
    peer.write("from the peer\r\n");
    EXPECT_TRUE(s.waitFor("from the peer\r\n")) << s.screen();
    // Ctrl-A Ctrl-A sends one Ctrl-A; Ctrl-C is data too (the keyboard is raw).
    s.type("\x01\x01\x03");
    // Three keys give two bytes: 01 01 becomes one 01, and 03 passes as it is. Were the keyboard
    // not raw, the terminal would turn 03 into SIGINT and the session would end here.
    EXPECT_EQ(text(peer.read(2, 15s)), "\x01\x03");
    s.type("\x01x");
    const int status = s.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s.screen();
    EXPECT_TRUE(s.terminalRestored());
    // The tool has ended by now, so whatever it sent is already waiting in the socket and a short
    // drain is enough to find it.
    EXPECT_TRUE(peer.drain(100ms).empty()); // the quit keys were not sent
}

TEST(ComportTerm, EndsWhenThePeerClosesThePipe) {
    TempDir dir;
    UnixSocketPeer peer(dir.path() + "/peer");
    TerminalSession s({"term", peer.path()});
    ASSERT_TRUE(peer.accept(15s));
    ASSERT_TRUE(s.waitFor("Ctrl-A x exits")) << s.screen();
    peer.write("bye\r\n");
    // Closing straight after the write is deliberate: a stream socket hands over its buffered
    // bytes before the end of the stream, so the tool must show "bye" before it acts on the close.
    peer.closeConnection();
    const int status = s.wait();
    // No key was typed: the tool ends by itself, and status 1 sets a lost connection apart from a
    // quit, which gives 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << s.screen();
    EXPECT_NE(s.screen().find("bye\r\n"), std::string::npos) << s.screen();
    EXPECT_NE(s.screen().find("the other end closed " + peer.path()), std::string::npos)
        << s.screen();
    EXPECT_TRUE(s.terminalRestored());
}

TEST(ComportTerm, SignalsRestoreTheTerminal) {
    // Each signal needs a session of its own because it ends the one it is sent to. SIGINT comes
    // through kill() and not the keyboard, where Ctrl-C is data.
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        TerminalSession s({"term", "--virtual-modem"});
        ASSERT_TRUE(s.waitFor("Ctrl-A x exits")) << s.screen();
        ::kill(s.pid(), sig);
        const int status = s.wait();
        // The child must die of the signal itself, not exit with a code, so that a shell or other
        // parent sees the true cause. Putting the terminal back must therefore not swallow the
        // signal.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": " << status;
        EXPECT_TRUE(s.terminalRestored()) << sig;
    }
}

// ---- term and status on a real device ----------------------------------------

// A pty slave set to a bit rate and number of stop bits, the way a user
// might have left a port. (A pseudo-terminal keeps those; it forces 8 data
// bits and no parity whatever it is told.)
void setLine(int fd, speed_t speed, bool twoStopBits) {
    termios t{};
    // Starting from the settings in force means that the speed and the stop bits are the sole
    // changes. An ASSERT that fails returns from this helper alone: the test is marked failed, but
    // its caller goes on.
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    // CSTOPB is cleared and then set if wanted, so the result does not depend on what the port had
    // before: false gives one stop bit even on a line left at two.
    t.c_cflag = (t.c_cflag & ~tcflag_t{CSTOPB}) | (twoStopBits ? CSTOPB : 0);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

::testing::AssertionResult lineIs(int fd, speed_t speed, bool twoStopBits) {
    // The struct starts zeroed, so if tcgetattr fails the speed reads as B0 and the comparison
    // fails for the B9600 and B19200 used in this file.
    termios t{};
    tcgetattr(fd, &t);
    // These are termios speed codes such as B19200, not bits per second, which is why the failure
    // message speaks of a code.
    if (cfgetospeed(&t) == speed && ((t.c_cflag & CSTOPB) != 0) == twoStopBits)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "speed code " << cfgetospeed(&t) << ", cflag " << std::hex << t.c_cflag;
}

TEST(ComportStatus, ReportsAPtyMappedByEnvironmentAndLeavesItAsFound) {
    PtyPair pty;
    // 19200 with two stop bits differs from the 9600 8N1 a port starts from, so a status that
    // printed defaults, or wrote them to the line, would be caught.
    setLine(pty.slave(), B19200, true);
    const Result r = run({"status", "COM5"}, {{"COMPORT_DEVICE_COM5", pty.slavePath()}});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // A braced list in a range-for needs one element type. The first entry is a std::string by
    // concatenation, so the literals are wrapped to match it.
    for (const std::string& line :
         {"port:         COM5 (" + pty.slavePath() + ")\n", std::string("bit rate:     19200"),
          std::string("line:         8 data bits, no parity, 2 stop bits (8N2)\n"),
          std::string("modem lines:  ")})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n"
                                                       << r.out;
    // The pair keeps its own slave descriptor open, so the line can still be read after the tool
    // has closed the device.
    EXPECT_TRUE(lineIs(pty.slave(), B19200, true));
}

// A port server that never tells its line settings: status says so
// instead of printing the 9600 8N1 a port starts from.
TEST(ComportStatus, AServerThatNeverAnswersShowsItsLineAsUnknown) {
    // A delay of -1 makes the server stay silent for good, where a positive one would only make it
    // late.
    testsupport::ScriptedServer server({.answerDelayMs = -1});
    const Result r = run({"status", server.url()});
    // Not knowing the line is not a failure: the port was opened and its state told, so the status
    // is 0.
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_NE(r.out.find("bit rate:     unknown"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("line:         unknown"), std::string::npos) << r.out;
}

// Raw TCP, and a server that refused COM-PORT-OPTION, carry data only: no
// line to tell, and the modem lines the connection stands for, the same on both.
TEST(ComportStatus, AConnectionThatCarriesDataOnlyShowsItsLineAsUnknown) {
    testsupport::ScriptedServer refusing({.refuseComPort = true});
    // The scripted server is in the list on every machine; ser2net joins it where it can run, so
    // the loop has one or two rounds.
    std::vector<std::string> urls{refusing.url()};
    std::string whyNot;
    const auto raw = testsupport::Ser2net::start(false, "127.0.0.1", &whyNot);
    if (raw) urls.push_back(raw->url());
    for (const std::string& url : urls) {
        const Result r = run({"status", url});
        EXPECT_EQ(r.exitCode(), 0) << url << r.err;
        EXPECT_NE(r.out.find("bit rate:     unknown"), std::string::npos) << url << r.out;
        EXPECT_NE(r.out.find("line:         unknown"), std::string::npos) << url << r.out;
        EXPECT_NE(r.out.find("modem lines:  CTS on, DSR on, RI off, DCD on"), std::string::npos)
            << url << r.out;
    }
    // The skip stands at the end so that the checks on the refusing server run first. GoogleTest
    // still reports the test as failed, not skipped, if one of them has failed.
    if (!raw) GTEST_SKIP() << "the refusing server passed; raw ser2net: " << whyNot;
}

TEST(ComportStatus, ReportsADeviceGivenByPath) {
    PtyPair pty;
    setLine(pty.slave(), B9600, false);
    const Result r = run({"status", pty.slavePath()});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The newline right after the path matters: a port given by path is shown alone, with no
    // device in brackets as a COM name has.
    EXPECT_NE(r.out.find("port:         " + pty.slavePath() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("8 data bits, no parity, 1 stop bit (8N1)"), std::string::npos) << r.out;
    EXPECT_TRUE(lineIs(pty.slave(), B9600, false));
}

TEST(ComportTerm, SendOnAPtyLeavesItsSettingsAsFound) {
    PtyPair pty;
    // The line starts at 19200 with two stop bits and the command asks for 9600 with one, so both
    // settings really change and a missing restore would show.
    setLine(pty.slave(), B19200, true);
    // Taken after setLine, so this is the state that the run must bring back.
    termios before{};
    tcgetattr(pty.slave(), &before);
    Child child({"term", pty.slavePath(), "--baud", "9600", "--stop", "1", "--send", "ATZ^M",
                 "--wait", "5000"});
    child.start();
    // The reply is held until the request has arrived, so it reaches the slave while the tool has
    // the port open and set up.
    EXPECT_EQ(text(pty.read(4, 15s)), "ATZ\r");
    pty.write("\r\nOK\r\n");
    const Result r = child.finish();
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The carriage returns must come through unchanged. A terminal in its usual cooked mode turns
    // an incoming \r into \n, so this also shows that the port was raw during the run.
    EXPECT_EQ(r.out, "\r\nOK\r\n");
    EXPECT_TRUE(lineIs(pty.slave(), B19200, true));
    EXPECT_TRUE(settingsAre(before, pty.slave())); // raw mode, flow control: all put back
}

// The driver refuses two stop bits with 5 data bits: the tool says so and
// shows what the port kept, not what it asked for. A pty takes any bit rate,
// as the kernel hands every rate to the driver (the real-driver tier names a
// rate a UART refuses).
TEST(ComportTerm, SaysWhatTheDriverRefused) {
    PtyPair pty;
    setLine(pty.slave(), B19200, false);
    // Rate and framing are tested together: 30 must be taken without a word while 5N2 is refused,
    // so the two outcomes must be reported apart.
    Child child({"term", pty.slavePath(), "--baud", "30", "--data", "5", "--stop", "2", "--send",
                 "x", "--wait", "100"});
    child.start();
    EXPECT_EQ(text(pty.read(1, 15s)), "x");
    const Result r = child.finish();
    EXPECT_EQ(r.exitCode(), 1) << r.err; // nothing answered
    EXPECT_EQ(r.err.find("bit rate 30 refused"), std::string::npos) << r.err;
    // A pty would keep two stop bits, yet the port stays at 8N1 and not 8N2: the framing is taken
    // or refused as a whole, with no half of it applied.
    EXPECT_NE(r.err.find("comport: 5N2 refused by the driver; the port stays at 8N1\n"),
              std::string::npos)
        << r.err;
    {
        // The same refusal in an interactive session. The opening line must already show 8N1, the
        // framing in force, and without --baud the rate is 115200, not the 19200 the line was left
        // at. The braces end this session before the next child opens the pty.
        TerminalSession s({"term", pty.slavePath(), "--data", "5", "--stop", "2"});
        EXPECT_TRUE(s.waitFor(pty.slavePath() + " open at 115200 8N1")) << s.screen();
        EXPECT_TRUE(s.waitFor("5N2 refused by the driver; the port stays at 8N1")) << s.screen();
        s.type("\x01x");
        const int status = s.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.screen();
    }
    // Taken as asked: nothing said.
    Child taken({"term", pty.slavePath(), "--baud", "57600", "--send", "y", "--wait", "100"});
    taken.start();
    EXPECT_EQ(text(pty.read(1, 15s)), "y");
    const Result quiet = taken.finish();
    EXPECT_EQ(quiet.exitCode(), 1) << quiet.err; // nothing answered
    EXPECT_EQ(quiet.err.find("refused"), std::string::npos) << quiet.err;
}

// Each first open of a tty raises DTR and each last close drops it: status
// and a --send run are one open and one close to the driver, like stty -F.
TEST(ComportStatus, StatusAndSendOpenTheDeviceOnceLikeStty) {
    PtyPair pty;
    testsupport::KernelOpens kernel(pty.slavePath(), 1);
    ASSERT_TRUE(kernel.watching());
    // stty is the yardstick, run here on the same pty, so the cases below are held against this
    // kernel's own behaviour and not against fixed numbers.
    ASSERT_EQ(std::system(("stty -F " + pty.slavePath() + " >/dev/null").c_str()), 0);
    const auto stty = kernel.take();
    // Without this check a watcher that saw nothing would give 0, and every case that also gave 0
    // would pass.
    ASSERT_EQ(stty.rises, 1);
    struct Case {
        std::vector<std::string> args;
        Env env;
    };
    // Both commands are run by path and by COM name, since looking up a name must not cost an
    // extra open. --wait 0 lets the --send runs end without waiting for an answer.
    const Case cases[] = {
        {{"status", pty.slavePath()}, {}},
        {{"status", "COM3"}, {{"COMPORT_DEVICE_COM3", pty.slavePath()}}},
        {{"term", pty.slavePath(), "--send", "x", "--wait", "0"}, {}},
        {{"term", "COM12", "--send", "x", "--wait", "0"},
         {{"COMPORT_DEVICE_COM12", pty.slavePath()}}},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args, c.env);
        // A --send that nothing answers ends with status 1.
        EXPECT_EQ(r.exitCode(), c.args[0] == "term" ? 1 : 0) << c.args[0] << ": " << r.err;
        // Taken after every run, so that each case is compared by its own count and not by a
        // running total.
        const auto k = kernel.take();
        // Rises and falls are compared because they are what moves DTR; the number of opens is
        // shown as a hint, as a further open while the first is still held raises nothing.
        EXPECT_EQ(k.rises, stty.rises)
            << c.args[0] << " " << c.args[1] << ": " << k.opens << " opens";
        EXPECT_EQ(k.falls, stty.falls) << c.args[0] << " " << c.args[1];
    }
}

TEST(ComportStatus, ReportsWhetherAPipeIsConnected) {
    TempDir dir;
    UnixSocketPeer peer(dir.path() + "/status");
    Child child({"status", "\\PIPE\\status"}, {{"COMPORT_PIPE_DIR", dir.path()}});
    child.start();
    // The connection is taken by a real peer, so "connected" in the output rests on a connection
    // that was made and not on the socket file being there.
    ASSERT_TRUE(peer.accept(15s));
    const Result r = child.finish();
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_NE(r.out.find("pipe:         connected\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DCD on (a pipe's are simulated)"), std::string::npos) << r.out;
}

// A pipe directory others may write is refused, and the tool says why.
TEST(ComportStatus, NamesWhyAPipeDirectoryIsRefused) {
    TempDir dir;
    UnixSocketPeer peer(dir.path() + "/pipes/status");
    // The peer's constructor has already made the pipes folder. chmod sets the mode exactly, where
    // a mode given to mkdir would be cut down by the umask.
    ASSERT_EQ(::chmod((dir.path() + "/pipes").c_str(), 0777), 0);
    const Result r =
        run({"status", "\\PIPE\\status"}, {{"COMPORT_PIPE_DIR", dir.path() + "/pipes"}});
    EXPECT_EQ(r.exitCode(), 1) << r.err;
    EXPECT_NE(r.err.find("may be written by others (mode 0777)"), std::string::npos) << r.err;
    // The refusal must come before any connection is tried. The child has ended, so a connection
    // it had made would already be queued and 50 ms is plenty.
    EXPECT_FALSE(peer.accept(std::chrono::milliseconds(50)));
}

TEST(ComportList, ShowsMappedNamesAndMarksTheMissingOnes) {
    PtyPair pty;
    // One name leads to a device that exists and one to a path that does not; both must be listed,
    // since a mapping is shown even when its target is gone.
    const Result r = run({"list"}, {{"COMPORT_DEVICE_COM12", pty.slavePath()},
                                    {"COMPORT_DEVICE_COM40", "/nonexistent/tty"}});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The text runs on to ")\n" directly after the origin, so a remark such as "missing" added to
    // a good device would make this fail.
    EXPECT_NE(r.out.find("COM12  " + pty.slavePath() + "  (from COMPORT_DEVICE_COM12)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("COM40  /nonexistent/tty  (from COMPORT_DEVICE_COM40; missing: nothing "
                         "is there)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("serial devices:"), std::string::npos) << r.out;
    // A network port is listed as mapped, without a connection being tried.
    const Env net = {{"COMPORT_DEVICE_COM12", "tcp://[::1]:7"}};
    const Result listed = run({"list"}, net);
    EXPECT_NE(listed.out.find("COM12  tcp://[::1]:7  (from COMPORT_DEVICE_COM12; a network port, "
                              "not connected to)\n"),
              std::string::npos)
        << listed.out;
    const Result json = run({"list", "--json"}, net);
    // The object is matched as one text, so the order of the keys and the spacing are fixed too.
    // "missing" is false for a network port even though nothing was contacted to find out.
    EXPECT_NE(json.out.find(
                  "{\"name\": \"COM12\", \"path\": \"tcp://[::1]:7\", \"origin\": "
                  "\"COMPORT_DEVICE_COM12\", \"network\": true, \"missing\": false, \"no_uart\": "
                  "false}"),
              std::string::npos)
        << json.out;
}

TEST(ComportList, DescribesDevicesFromSysfs) {
    FakeSystem system;
    // An empty configuration folder keeps the settings of whoever runs the tests out of the
    // listing.
    TempDir noConfig;
    const Env env = {{"COMPORT_LIST_ROOT", system.root()}, {"XDG_CONFIG_HOME", noConfig.path()}};
    const Result r = run({"list"}, env);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // What comes before the heading is cut off and not compared. If the heading is missing, find
    // gives npos and substr throws std::out_of_range, which GoogleTest reports as a failure of
    // this test.
    const std::string devices = r.out.substr(r.out.find("serial devices:\n"));
    // Compared in full, so the order by device path is checked as well. A detail that a device
    // lacks is left out of its line: ttyS0 has no USB numbers and ttyACM0 no serial.
    EXPECT_EQ(devices, "serial devices:\n"
                       "/dev/ttyACM0  driver cdc_acm  2341:0043\n"
                       "/dev/ttyS0  driver serial8250\n"
                       "/dev/ttyUSB0  driver ftdi_sio  0403:6001  serial A10K\"Q  manufacturer "
                       "\"FTDI\"  product \"FT232R USB UART\"  "
                       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0\n");

    const Result json = run({"list", "--json"}, env);
    EXPECT_EQ(json.exitCode(), 0) << json.err;
    const std::string tail = json.out.substr(json.out.find("\"devices\""));
    // In JSON a detail that is lacking is null and its key stays, so each device has the same
    // keys. The quote in the serial A10K"Q, printed bare in the text listing, has to be escaped
    // here.
    EXPECT_EQ(tail,
              "\"devices\": [{\"device\": \"/dev/ttyACM0\", \"driver\": \"cdc_acm\", \"vid\": "
              "\"2341\", \"pid\": \"0043\", \"serial\": null, \"manufacturer\": null, "
              "\"product\": null, \"by_id\": null, \"profiles\": []}, {\"device\": \"/dev/ttyS0\", "
              "\"driver\": \"serial8250\", \"vid\": null, \"pid\": null, \"serial\": null, "
              "\"manufacturer\": null, \"product\": null, \"by_id\": null, \"profiles\": []}, "
              "{\"device\": \"/dev/ttyUSB0\", "
              "\"driver\": \"ftdi_sio\", \"vid\": \"0403\", \"pid\": \"6001\", \"serial\": "
              "\"A10K\\\"Q\", \"manufacturer\": \"FTDI\", \"product\": \"FT232R USB UART\", "
              "\"by_id\": \"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0\", "
              "\"profiles\": []}]}\n");
    // Empty system: said so, and an empty list in JSON.
    TempDir empty;
    EXPECT_NE(
        run({"list"}, {{"COMPORT_LIST_ROOT", empty.path()}}).out.find("serial devices: none found"),
        std::string::npos);
    EXPECT_NE(
        run({"list", "--json"}, {{"COMPORT_LIST_ROOT", empty.path()}}).out.find("\"devices\": []}"),
        std::string::npos);
}

// A serial-core node with no UART behind it (sysfs type 0) gets no COM name
// by default, is marked where a mapping names it, and status and term refuse
// it in the same words, before opening it. A pty stands for the node; the
// fake sysfs gives its device number type 0.
TEST(ComportList, NodesWithNoUartGetNoComName) {
    PtyPair pty;
    struct stat st {};
    // st_rdev, read below, is the number of the device that the node stands for; st_dev would be
    // that of the file system holding the node.
    ASSERT_EQ(::stat(pty.slavePath().c_str(), &st), 0);
    TempDir root;
    // sysfs names character devices by major and minor number: a slave numbered 136:3 gives
    // sys/dev/char/136:3 under the fake root.
    const std::string entry = root.path() + "/sys/dev/char/" + std::to_string(major(st.st_rdev)) +
                              ":" + std::to_string(minor(st.st_rdev));
    std::filesystem::create_directories(entry);
    std::ofstream(entry + "/type") << "0\n";
    const Env env = {{"COMPORT_LIST_ROOT", root.path()}, {"COMPORT_DEVICE_COM3", pty.slavePath()}};
    const Result listed = run({"list"}, env);
    // Names are padded to line up: "COM3" takes three spaces where "COM12" above takes two, so
    // that the paths start in the same column.
    EXPECT_NE(listed.out.find("COM3   " + pty.slavePath() +
                              "  (from COMPORT_DEVICE_COM3; no UART behind " + pty.slavePath() +
                              ")\n"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(run({"list", "--json"}, env).out.find("\"no_uart\": true"), std::string::npos);
    // Made after the list runs, so that it counts what status and term do and nothing earlier.
    testsupport::KernelOpens kernel(pty.slavePath(), 1);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "COM3"},
                                                 {"term", "COM3", "--send", "x"},
                                                 {"status", pty.slavePath()}}) {
        const Result r = run(args, env);
        EXPECT_EQ(r.exitCode(), 1) << args[0];
        // The match starts at the colon because what stands before it differs between a COM name
        // and a path, while the reason must read the same for both.
        EXPECT_NE(r.err.find(": no UART behind " + pty.slavePath() + "\n"), std::string::npos)
            << r.err;
    }
    // Opens are counted here, not DTR changes: the refusal has to come from sysfs alone, and even
    // an open that is closed again at once would break that.
    EXPECT_EQ(kernel.take().opens, 0) << "the node was opened";
    // With a UART behind it (type 4, a 16550A) it is a port like any other.
    std::ofstream(entry + "/type") << "4\n";
    // Opening the file for writing truncated it, so type now reads 4 alone, and a new run must
    // drop the remark.
    EXPECT_EQ(run({"list"}, env).out.find("no UART"), std::string::npos);
}

// What a device reports is its own: bytes that are not UTF-8 stay valid JSON,
// escape sequences never reach the terminal as they are, and a FIFO planted
// in the tree does not hold the listing up.
TEST(ComportList, UntrustedSysfsTextIsMadeSafe) {
    FakeSystem system;
    const std::string usb = system.root() + "/sys/devices/usb1/1-1";
    // The byte ff cannot occur in UTF-8, and ESC ] 0 ; up to BEL is the sequence that sets a
    // terminal's title: one case for the JSON and one for the screen.
    std::ofstream(usb + "/product", std::ios::trunc) << "Bad\xff\x1b]0;owned\x07 UART\n";
    // mkfifo fails when the name exists, so the ordinary file has to go first.
    std::filesystem::remove(usb + "/manufacturer");
    ASSERT_EQ(::mkfifo((usb + "/manufacturer").c_str(), 0600), 0);
    const Env env = {{"COMPORT_LIST_ROOT", system.root()}};
    Child listed({"list"}, env);
    listed.start();
    // Opening a FIFO to read blocks until a writer comes, and none does here; the 20 s bound turns
    // such a hang into a failed check. This variable hides the helper text() for the rest of the
    // test.
    const Result text = listed.finish(20s);
    EXPECT_FALSE(text.timedOut);
    // Each awkward byte is printed as a visible \xNN, so ff, 1b and 07 can still be told from the
    // listing.
    EXPECT_NE(text.out.find("product \"Bad\\xff\\x1b]0;owned\\x07 UART\""), std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    const Result json = run({"list", "--json"}, env);
    EXPECT_FALSE(json.timedOut);
    EXPECT_NE(json.out.find("\"product\": \"Bad\\u00ff\\u001b]0;owned\\u0007 UART\""),
              std::string::npos)
        << json.out;
    // The FIFO counts as a detail that is lacking, like a file that is not there, and the rest of
    // the device is still listed.
    EXPECT_NE(json.out.find("\"manufacturer\": null"), std::string::npos) << json.out;
}

// ---- help, version and every error path ------------------------------------

TEST(ComportCommand, HelpAndVersion) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"demo", "--help"},
                                                 {"term", "--help"},
                                                 {"status", "--help"},
                                                 {"list", "--help"},
                                                 {"term", "-h"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.exitCode(), 0) << args.back();
        // rfind with position 0 can match at the start alone, so this means "begins with". Help
        // that was asked for goes to standard output with status 0, unlike the usage shown for a
        // bare command, which goes to standard error with status 2.
        EXPECT_EQ(r.out.rfind("usage: comport", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        // A usage that tells what a PORT is names the network ports too.
        if (r.out.find("PORT is") != std::string::npos) {
            EXPECT_NE(r.out.find("rfc2217://HOST:PORT"), std::string::npos) << r.out;
        }
    }
    const Result v = run({"--version"});
    EXPECT_EQ(v.exitCode(), 0);
    // Just the library's version is fixed here; the text before the bracket is free to change.
    EXPECT_NE(v.out.find("(ComPort library 1.2)"), std::string::npos) << v.out;
}

TEST(ComportCommand, ErrorsGiveOneClearLineAndTheirExitCode) {
    TempDir dir;
    const std::string plainFile = dir.path() + "/not-a-tty";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child opens it. It exists and can be read, which leaves "not a serial device" as the one
    // thing wrong with it.
    std::ofstream(plainFile) << "x";
    struct Case {
        std::vector<std::string> args;
        Env env;
        // 2 stands for a wrong command line and 1 for a correct one whose port cannot be used, so
        // a script can tell a typing mistake from a missing device.
        int exit;
        std::string message; // the whole of standard error
    };
    // The number cases sit at the edges: COM0 is just below the range, and com2147483648 is one
    // past 2147483647, the largest 32-bit signed value. Where the name given differs from the
    // device behind it, the message shows both, as in "zero (/dev/zero)"; a path is shown alone.
    const std::vector<Case> cases = {
        {{"bogus"}, {}, 2, "comport: unknown command \"bogus\" (see comport --help)\n"},
        {{"term"}, {}, 2, "comport term: PORT is missing (see comport term --help)\n"},
        {{"status"}, {}, 2, "comport status: PORT is missing (see comport status --help)\n"},
        {{"term", "COM1", "--baud", "fast"},
         {},
         2,
         "comport term: --baud wants a number from 1 to 4000000, not \"fast\" (see comport term "
         "--help)\n"},
        {{"term", "COM1", "--baud"},
         {},
         2,
         "comport term: --baud needs a value (see comport term --help)\n"},
        {{"term", "COM1", "--parity", "marked"},
         {},
         2,
         "comport term: --parity wants none, even, odd, mark or space (or n, e, o, m, s), not "
         "\"marked\" (see comport term --help)\n"},
        {{"term", "COM1", "--data=9"},
         {},
         2,
         "comport term: --data wants a number from 5 to 8, not \"9\" (see comport term --help)\n"},
        {{"term", "COM1", "--stop", "3"},
         {},
         2,
         "comport term: --stop wants a number from 1 to 2, not \"3\" (see comport term --help)\n"},
        {{"term", "COM1", "--frobnicate"},
         {},
         2,
         "comport term: unknown option --frobnicate (see comport term --help)\n"},
        {{"term", "COM1", "-Z"},
         {},
         2,
         "comport term: unknown option -Z (see comport term --help)\n"},
        {{"term", "COM1", "-x"},
         {},
         2,
         "comport term: -x needs a value (see comport term --help)\n"},
        {{"term", "COM1", "--xonxoff=maybe"},
         {},
         2,
         "comport term: --xonxoff is on or off, not \"maybe\" (see comport term --help)\n"},
        {{"term", "COM1", "-c=yes"},
         {},
         2,
         "comport term: -c takes no value (see comport term --help)\n"},
        {{"term", "COM1", "COM2"},
         {},
         2,
         "comport term: more than one PORT (see comport term --help)\n"},
        {{"term", ""},
         {},
         2,
         "comport term: unknown port \"\": expected COMn, a device name or path, \\PIPE\\name, a "
         "socket path, rfc2217://HOST:PORT or tcp://HOST:PORT (see comport term --help)\n"},
        {{"term", "COM0"},
         {},
         2,
         "comport term: unknown port \"COM0\": COM numbers go from 1 to 2147483647 (see comport "
         "term --help)\n"},
        {{"status", "com2147483648"},
         {},
         2,
         "comport status: unknown port \"com2147483648\": COM numbers go from 1 to 2147483647 "
         "(see comport status --help)\n"},
        {{"status", "/dev/null"},
         {},
         1,
         "comport: /dev/null: not a serial device (no line settings to show)\n"},
        {{"term", "/dev/null"}, {}, 1, "comport: /dev/null: not a serial device\n"},
        {{"term", "/dev/null", "--send", "x"}, {}, 1, "comport: /dev/null: not a serial device\n"},
        {{"status", "zero"},
         {},
         1,
         "comport: zero (/dev/zero): not a serial device (no line settings to show)\n"},
        {{"term", "comport-no-such-tty"},
         {},
         1,
         "comport: comport-no-such-tty (/dev/comport-no-such-tty): no such device\n"},
        {{"term", "COM9", "--virtual-modem"},
         {},
         2,
         "comport term: --virtual-modem takes a COMn name other than COM9 (the pipe port) (see "
         "comport term --help)\n"},
        {{"status", "COM1", "--baud", "9600"},
         {},
         2,
         "comport status: unknown option --baud (see comport status --help)\n"},
        {{"list", "extra"},
         {},
         2,
         "comport list: unexpected argument \"extra\" (see comport list --help)\n"},
        {{"demo", "--fast"},
         {},
         2,
         "comport demo: unknown option --fast (see comport demo --help)\n"},
        {{"term", "COM7"},
         {{"COMPORT_DEVICE_COM7", "/nonexistent/ttyX"}},
         1,
         "comport: COM7 (/nonexistent/ttyX): no such device\n"},
        {{"status", "COM7"},
         {{"COMPORT_DEVICE_COM7", "/nonexistent/ttyX"}},
         1,
         "comport: COM7 (/nonexistent/ttyX): no such device\n"},
        {{"term", "COM21"},
         {{"COMPORT_DEVICE_COM21", "/nonexistent/ttyY"}},
         1,
         "comport: COM21 (/nonexistent/ttyY): no such device\n"},
        {{"status", "/dev/comport-no-such-tty"},
         {},
         1,
         "comport: /dev/comport-no-such-tty: no such device\n"},
        {{"term", plainFile}, {}, 1, "comport: " + plainFile + ": not a serial device\n"},
        {{"term", "COM3"},
         {{"COMPORT_DEVICE_COM3", plainFile}},
         1,
         "comport: COM3 (" + plainFile + "): not a serial device\n"},
        {{"term", "\\PIPE\\nobody"},
         {{"COMPORT_PIPE_DIR", dir.path()}},
         1,
         "comport: \\PIPE\\nobody (" + dir.path() + "/nobody): no such pipe\n"},
        {{"term", "\\PIPE\\..\\escape"},
         {{"COMPORT_PIPE_DIR", dir.path()}},
         1,
         "comport: \\PIPE\\..\\escape: invalid name\n"},
    };
    for (const Case& c : cases) {
        // COM1 and COM2 lead nowhere here: a case that got past the command
        // line would fail on a missing device, never reach the host's ttyS0.
        Env env = {{"COMPORT_DEVICE_COM1", "/nonexistent/guard1"},
                   {"COMPORT_DEVICE_COM2", "/nonexistent/guard2"}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const Result r = run(c.args, env);
        // The arguments joined by spaces, to name the failing case in the messages below.
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.exitCode(), c.exit) << shown;
        EXPECT_EQ(r.err, c.message) << shown;
        // With the text already compared, this holds the table itself to its rule: an expected
        // message of two lines would fail here.
        EXPECT_EQ(lineCount(r.err), 1u) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    // No arguments at all: the overview, on standard error.
    const Result bare = run({});
    EXPECT_EQ(bare.exitCode(), 2);
    EXPECT_EQ(bare.err.rfind("usage: comport", 0), 0u) << bare.err;
}

TEST(ComportCommand, RefusedAccessIsReported) {
    // Permission bits do not stop root, so the refusal this test needs could not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root opens everything";
    TempDir dir;
    UnixSocketPeer peer(dir.path() + "/locked");
    // On Linux, connecting to a Unix socket needs write permission on its file, and mode 0 takes
    // that from the owner too.
    ASSERT_EQ(::chmod(peer.path().c_str(), 0), 0);
    const Result r = run({"term", peer.path()});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, "comport: " + peer.path() + ": permission denied\n");
}

TEST(ComportCommand, ABadOptionLeavesTheDeviceUntouched) {
    PtyPair pty;
    setLine(pty.slave(), B19200, true);
    // The device is there and would open, so the bad option is the sole reason to stop. It must be
    // found before the port is opened: the line keeps its 19200 and two stop bits, and no byte
    // reaches the master.
    const Result r = run({"term", pty.slavePath(), "--parity", "marked"});
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_TRUE(lineIs(pty.slave(), B19200, true));
    EXPECT_TRUE(pty.drain(100ms).empty());
}

// ---- Network ports, against a real ser2net ---------------------------------

TEST(ComportTerm, TalksToSer2netAndSaysWhenTheConnectionCloses) {
    std::string whyNot;
    const auto server = testsupport::Ser2net::start(true, "127.0.0.1", &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    TerminalSession s({"term", server->url()});
    ASSERT_TRUE(s.waitFor("Ctrl-A x exits")) << s.screen();
    s.type("hi\r");
    // The bytes are read behind ser2net, at the far end of its pty, so they have crossed both the
    // telnet connection and the serial side.
    EXPECT_EQ(text(server->readFar(3, 15000)), "hi\r");
    server->writeFar("there\r\n", 7);
    EXPECT_TRUE(s.waitFor("there\r\n")) << s.screen();
    // SIGKILL gives the server no time to say goodbye; the kernel closes its connection, and that
    // close is what the tool has to notice.
    server->kill();
    const int status = s.wait();
    // Without --reconnect a lost connection ends the session with status 1, as it does for a pipe.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << s.screen();
    EXPECT_NE(s.screen().find("connection closed: " + server->url()), std::string::npos)
        << s.screen();
    EXPECT_TRUE(s.terminalRestored());
}

TEST(ComportTerm, ReconnectsWhenAskedAfterTheServerComesBack) {
    std::string whyNot;
    const auto server = testsupport::Ser2net::start(false, "127.0.0.1", &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    TerminalSession s({"term", server->url(), "--reconnect"});
    ASSERT_TRUE(s.waitFor("Ctrl-A x exits")) << s.screen();
    server->kill();
    // The restart waits until the tool has noticed the loss; a server that came back sooner could
    // hide whether the loss was seen at all.
    ASSERT_TRUE(s.waitFor("reconnecting")) << s.screen();
    // The new server takes the same port and pty, so the URL the tool was started with still leads
    // to it, and readFar below still reads the right line.
    server->restart();
    // Typing waits for this notice so that the keys go to the new connection.
    ASSERT_TRUE(s.waitFor("reconnected: " + server->url() + " open at")) << s.screen();
    s.type("again");
    EXPECT_EQ(text(server->readFar(5, 15000)), "again");
    s.type("\x01x");
    const int status = s.wait();
    // A loss that was mended does not count against the session: a quit by key still gives 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s.screen();
}

TEST(ComportStatus, ReportsANetworkPortAsTheServerHasIt) {
    std::string whyNot;
    const auto server = testsupport::Ser2net::start(true, "127.0.0.1", &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    const Result r = run({"status", server->url()});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The figure is an answer from the server: one that gives none is shown as "unknown", not as
    // 9600.
    EXPECT_NE(r.out.find("bit rate:     9600"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(8N1)"), std::string::npos) << r.out;
    // A COM name mapped to the server reads the same.
    const Result mapped = run({"status", "COM5"}, {{"COMPORT_DEVICE_COM5", server->url()}});
    EXPECT_EQ(mapped.exitCode(), 0) << mapped.err;
    EXPECT_NE(mapped.out.find("bit rate:     9600"), std::string::npos) << mapped.out;
    // freePort binds a port and lets it go again, so nothing listens there and the connection is
    // refused at once instead of timing out.
    const Result refused =
        run({"status", "tcp://127.0.0.1:" + std::to_string(testsupport::freePort("127.0.0.1"))});
    EXPECT_EQ(refused.exitCode(), 1) << refused.out;
    EXPECT_NE(refused.err.find("connection refused"), std::string::npos) << refused.err;
    // A refused connection and a name nobody knows are told apart.
    EXPECT_EQ(refused.err.find("no such host"), std::string::npos) << refused.err;
    // The .invalid domain is reserved and does not resolve, so this fails at the name lookup and
    // not at a connection.
    const Result unknown = run({"status", "tcp://comport-no-such-host.invalid:7"});
    EXPECT_EQ(unknown.exitCode(), 1);
    EXPECT_EQ(unknown.err, "comport: tcp://comport-no-such-host.invalid:7: no such host "
                           "\"comport-no-such-host.invalid\"\n");
    // A malformed URL is a wrong command line, like any other.
    for (const char* url : {"tcp://127.0.0.1", "rfc2217://:7", "tcp://h:0", "tcp://a:b:7",
                            "tcp://[::1:7", "rfc2217://h:99999"}) {
        // In turn: no port, no host, port 0, a colon too many, a bracket left open, and a port
        // above 65535. They are faults of form found in the text itself, hence status 2, where the
        // unknown host above gives 1.
        const Result malformed = run({"term", url, "--send", "x"});
        EXPECT_EQ(malformed.exitCode(), 2) << url;
        EXPECT_EQ(malformed.err, "comport term: malformed port \"" + std::string(url) +
                                     "\": expected rfc2217://HOST:PORT or tcp://HOST:PORT (see "
                                     "comport term --help)\n");
    }
}

} // namespace
