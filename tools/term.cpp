// comport term: an interactive terminal on one port, in the manner of
// picocom: the keyboard goes to SendByte, what the port receives goes to the
// screen, and Ctrl-A leads a few commands of the terminal's own.
#include "commands.h"
#include "options.h"
#include "port.h"
#include "virtual_modem.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tool {

const char* const kTermUsage = R"(usage: comport term PORT [options]
       comport term [COMn] --virtual-modem [options]

An interactive terminal on a serial port or pipe: what you type is sent,
what arrives is shown. PORT is COMn, a device path (/dev/ttyUSB0), \PIPE\name,
the path of a Unix-domain socket, or a port server's rfc2217://HOST:PORT
(RFC 2217, as ser2net's telnet(rfc2217) accepter) or tcp://HOST:PORT (raw).

  --baud N          bit rate (default 115200)
  --parity P        none, even or odd (default none)
  --data N          data bits, 5 to 8 (default 8)
  --stop N          stop bits, 1 or 2 (default 1)
  --xonxoff         software flow control (XON/XOFF)
  --no-rtscts       no hardware flow control (RTS/CTS), even when CTS is seen
  --delay MS        pause after each character sent
  --send STRING     send STRING, print what comes back and exit. A caret
                    starts an escape: ^M is CR, ^J LF, ^^ a caret, ^~ a pause
                    of half a second
  --wait MS         with --send: how long to wait for an answer (default 2000)
  --reconnect       on a network port whose connection closes, connect again
                    once a second until it works (Ctrl-A q quits meanwhile)
  --virtual-modem   use the built-in virtual modem as the port (COMn names
                    it, default COM1)
  --help            show this help

Keys: Ctrl-A followed by
  q  quit           b  send a break     d  drop or raise DTR
  h  hang up        s  status line      ?  list these keys
  Ctrl-A            send a Ctrl-A
)";

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEscapeKey = 0x01; // Ctrl-A
constexpr auto kQuietAfterAnswer = std::chrono::milliseconds(300);
constexpr auto kIdle = std::chrono::milliseconds(10);
constexpr int kPollMs = 20;
constexpr auto kReconnectEvery = std::chrono::seconds(1);

const char* const kKeyHelp = "Ctrl-A then: q quit, b break, d DTR, h hang up, s status, "
                             "? keys, Ctrl-A a literal Ctrl-A";

struct TermOptions {
    std::optional<std::string> port;
    LineSettings line;
    bool xonXoff = false;
    bool noRtsCts = false;
    uint32_t delayMs = 0;
    std::optional<std::string> send;
    uint32_t waitMs = 2000;
    bool virtualModem = false;
    bool reconnect = false;
    bool help = false;
};

int32_t parseParity(std::string_view text) {
    if (text == "none") return 0;
    if (text == "even") return 1;
    if (text == "odd") return 2;
    throw UsageError("--parity wants none, even or odd, not \"" + std::string(text) + "\"");
}

TermOptions parseTermOptions(Args args) {
    TermOptions o;
    ArgReader r(args);
    while (!r.done()) {
        if (!r.next()) {
            if (o.port) throw UsageError("more than one PORT");
            o.port = std::string(r.name());
            continue;
        }
        const std::string_view name = r.name();
        if (name == "--help") {
            o.help = true;
        } else if (name == "--baud") {
            o.line.bitRate = parseNumber(r.value(), name, 1, 4'000'000);
        } else if (name == "--parity") {
            o.line.parity = parseParity(r.value());
        } else if (name == "--data") {
            o.line.dataBits = static_cast<int32_t>(parseNumber(r.value(), name, 5, 8));
        } else if (name == "--stop") {
            o.line.stopBits = static_cast<int32_t>(parseNumber(r.value(), name, 1, 2));
        } else if (name == "--xonxoff") {
            r.noValue();
            o.xonXoff = true;
        } else if (name == "--no-rtscts") {
            r.noValue();
            o.noRtsCts = true;
        } else if (name == "--delay") {
            o.delayMs = parseNumber(r.value(), name, 0, 10'000);
        } else if (name == "--send") {
            o.send = std::string(r.value());
        } else if (name == "--wait") {
            o.waitMs = parseNumber(r.value(), name, 0, 600'000);
        } else if (name == "--reconnect") {
            r.noValue();
            o.reconnect = true;
        } else if (name == "--virtual-modem") {
            r.noValue();
            o.virtualModem = true;
        } else {
            r.unknown();
        }
    }
    return o;
}

// ---- The controlling terminal ---------------------------------------------
// The keyboard's settings as found, put back on every way out: normal return,
// exit() (atexit), and SIGINT, SIGTERM and SIGHUP. tcsetattr is safe to call
// in a signal handler. The first signal also asks the loop to end, so that
// the port is closed and its settings restored; a second one ends the
// process at once.

termios gSavedTermios;
volatile sig_atomic_t gTermiosSaved = 0;
volatile sig_atomic_t gSignal = 0;
bool gRaw = false; // own messages then need CR LF

void restoreTerminal() {
    if (gTermiosSaved) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTermios);
}

extern "C" void onSignal(int sig) {
    restoreTerminal();
    if (gSignal != 0) _exit(128 + sig);
    gSignal = sig;
}

void installSignalHandlers() {
    static bool registered = false;
    if (!registered) std::atexit(restoreTerminal);
    registered = true;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a signal wakes the loop's poll
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

class RawKeyboard {
  public:
    RawKeyboard() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &gSavedTermios) != 0) return;
        gTermiosSaved = 1;
        termios raw = gSavedTermios;
        cfmakeraw(&raw);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        gRaw = true;
    }
    ~RawKeyboard() {
        restoreTerminal();
        gTermiosSaved = 0;
        gRaw = false;
    }
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;
};

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One line of the terminal's own on standard error.
void say(const std::string& text) {
    const std::string line = "comport: " + text + (gRaw ? "\r\n" : "\n");
    writeAll(STDERR_FILENO, line.data(), line.size());
}

// ---- The terminal ------------------------------------------------------------

class Terminal {
  public:
    Terminal(ComPort* port, const PortTarget& target, const TermOptions& options)
        : port_(port), target_(target), options_(options) {}

    int interactive();
    int sendAndShow(const std::string& text);
    void applyFlowOptions(); // --xonxoff and --no-rtscts, after every open

  private:
    bool pump();
    bool collectAnswer(std::chrono::milliseconds firstWait);
    void key(uint8_t byte);
    void command(uint8_t byte);
    void sendByte(uint8_t byte);
    void toggleDtr();
    void status();
    bool peerGone() const;
    bool keepConnecting();

    ComPort* port_;
    const PortTarget& target_;
    const TermOptions& options_;
    bool dtrOn_ = true; // the open raises DTR
    bool escapePending_ = false;
    bool quit_ = false;
    bool reconnecting_ = false;
    Clock::time_point nextTry_{};
};

// Moves what the port has received to standard output. GetBytes is asked
// only for what BufferSize reports queued, so it never waits.
bool Terminal::pump() {
    const int32_t queued = ComPort_BufferSize(port_);
    if (queued <= 0) return false;
    char buffer[4096];
    const int32_t want = queued < int32_t{sizeof buffer} ? queued : int32_t{sizeof buffer};
    const int32_t got = ComPort_GetBytes(port_, buffer, want);
    if (got <= 0) return false;
    if (!writeAll(STDOUT_FILENO, buffer, static_cast<size_t>(got))) quit_ = true;
    return true;
}

// Shows what comes back: waits up to firstWait for the first byte, then
// until the line has been quiet for a moment.
bool Terminal::collectAnswer(std::chrono::milliseconds firstWait) {
    auto deadline = Clock::now() + firstWait;
    bool any = false;
    while (!gSignal && !quit_) {
        if (pump()) {
            any = true;
            deadline = Clock::now() + kQuietAfterAnswer;
            continue;
        }
        if (Clock::now() >= deadline || peerGone()) break;
        std::this_thread::sleep_for(kIdle);
    }
    return any;
}

int Terminal::sendAndShow(const std::string& text) {
    ComPort_SendString(port_, text.c_str(), options_.delayMs);
    if (!collectAnswer(std::chrono::milliseconds(options_.waitMs)) && !gSignal)
        say("no answer from " + target_.describe() + " within " + std::to_string(options_.waitMs) +
            " ms");
    return kExitOk;
}

int Terminal::interactive() {
    say(target_.describe() + " open at " + formatLine(options_.line) + ", RTS/CTS " +
        (ComPort_GetRTSCTS(port_) ? "on" : "off") + ", XON/XOFF " +
        (ComPort_GetXONXOFF(port_) ? "on" : "off"));
    RawKeyboard keyboard;
    say("Ctrl-A q quits, Ctrl-A ? lists the keys");
    bool keyboardOpen = true;
    while (!quit_ && !gSignal) {
        pollfd pfd{keyboardOpen ? STDIN_FILENO : -1, POLLIN, 0};
        if (::poll(&pfd, 1, kPollMs) > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t keys[256];
            const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
            if (n > 0) {
                for (ssize_t i = 0; i < n && !quit_; ++i)
                    key(keys[i]);
            } else if (n == 0 || errno != EINTR) {
                // The input has ended (a pipe, or a hung-up terminal): show
                // what is still coming, then stop.
                keyboardOpen = false;
                collectAnswer(std::chrono::milliseconds(options_.waitMs));
                quit_ = true;
            }
        }
        while (!quit_ && pump()) {
        }
        if (!quit_ && peerGone()) {
            if (!target_.isNetwork()) {
                say("the other end closed " + target_.describe());
                return kExitFailure;
            }
            if (!keepConnecting()) return kExitFailure;
        }
    }
    return kExitOk;
}

void Terminal::key(uint8_t byte) {
    if (escapePending_) {
        escapePending_ = false;
        command(byte);
    } else if (byte == kEscapeKey) {
        escapePending_ = true;
    } else {
        sendByte(byte);
    }
}

// The key after Ctrl-A; Ctrl with the letter does the same as the letter.
void Terminal::command(uint8_t byte) {
    if (byte == kEscapeKey) return sendByte(byte);
    if (byte >= 1 && byte <= 26) byte = static_cast<uint8_t>(byte - 1 + 'a');
    switch (byte) {
    case 'q':
    case 'x':
        quit_ = true;
        break;
    case 'b':
        ComPort_SendBreak(port_);
        say("break sent");
        break;
    case 'd':
        toggleDtr();
        break;
    case 'h':
        say(ComPort_QuickHangup(port_) ? "hung up: no carrier"
                                       : "hung up, but the carrier is still there");
        dtrOn_ = true;
        break;
    case 's':
        status();
        break;
    case '?':
        say(kKeyHelp);
        break;
    default:
        say("no such key after Ctrl-A (Ctrl-A ? lists them)");
    }
}

void Terminal::sendByte(uint8_t byte) {
    ComPort_SendByte(port_, byte);
    if (options_.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
}

void Terminal::toggleDtr() {
    if (dtrOn_)
        ComPort_LowerDTR(port_);
    else
        ComPort_RaiseDTR(port_);
    dtrOn_ = !dtrOn_;
    say(dtrOn_ ? "DTR on" : "DTR off");
}

void Terminal::status() {
    const auto lines = static_cast<uint32_t>(ComPort_ModemStatus(port_));
    char holder[81] = {};
    const bool locked = ComPort_QueryExclusiveLockName(port_, holder) != 0;
    say(formatModemLines(lines) + ", DTR " + (dtrOn_ ? "on" : "off") + " | receiving " +
        std::to_string(ComPort_GetInstRecvCPS(port_)) + " cps (average " +
        std::to_string(ComPort_GetAvgRecvCPS(port_, 0)) + "), sending average " +
        std::to_string(ComPort_GetAvgSendCPS(port_, 0)) + " cps | " +
        std::to_string(ComPort_BytesInOurBuffer(port_)) +
        " bytes queued | lock: " + (locked ? std::string(holder) : "none"));
}

// A pipe whose far end has gone shows no carrier; a network port's
// connection says itself when it has ended.
bool Terminal::peerGone() const {
    if (target_.isNetwork()) return ComPort_IsOpen(port_) == 0 || connectionClosed(port_);
    return target_.isPipe() && (ComPort_ModemStatus(port_) & DCD_ON) == 0;
}

// The network port's connection has closed: without --reconnect the session
// ends; with it, a new connection is tried once a second while the keys
// still work.
bool Terminal::keepConnecting() {
    if (!reconnecting_) {
        say("connection closed: " + target_.describe() +
            (options_.reconnect ? "; reconnecting (Ctrl-A q quits)" : ""));
        if (!options_.reconnect) return false;
        reconnecting_ = true;
        nextTry_ = Clock::now() + kReconnectEvery;
    }
    if (Clock::now() < nextTry_) return true;
    nextTry_ = Clock::now() + kReconnectEvery;
    const LineSettings& l = options_.line;
    ComPort_ClosePort(port_);
    ComPort_SetComPortInfo(port_, target_.number, l.bitRate, l.parity, l.dataBits, l.stopBits, "");
    if (ComPort_IsOpen(port_) == 0 || connectionClosed(port_)) return true;
    applyFlowOptions();
    dtrOn_ = true;
    reconnecting_ = false;
    say("reconnected to " + target_.describe());
    return true;
}

void Terminal::applyFlowOptions() {
    if (options_.xonXoff) ComPort_SetXONXOFF(port_, 1);
    if (options_.noRtsCts) ComPort_SetRTSCTS(port_, 0);
}

PortTarget virtualModemTarget(const std::optional<std::string>& port) {
    PortTarget target = parsePort(port.value_or("COM1"));
    if (target.kind != PortTarget::Kind::Com || target.number == PIPE_PORT)
        throw UsageError("--virtual-modem takes a COMn name other than COM9 (the pipe port)");
    target.path = "built-in virtual modem";
    return target;
}

int runSession(const TermOptions& o, const PortTarget& target) {
    PortObject object;
    object.open(target, o.line);
    ComPort* port = object.get();
    ComPort_ExclusiveLock(port, "comport term");
    Terminal terminal(port, target, o);
    terminal.applyFlowOptions();
    const int rc = o.send ? terminal.sendAndShow(*o.send) : terminal.interactive();
    ComPort_ExclusiveUnLock(port);
    return rc;
}

} // namespace

int runTerm(Args args) {
    const TermOptions o = parseTermOptions(args);
    if (o.help) {
        std::fputs(kTermUsage, stdout);
        return kExitOk;
    }
    if (!o.port && !o.virtualModem) throw UsageError("PORT is missing");
    silenceNotices();

    PortTarget target;
    std::unique_ptr<VirtualModemPort> modem;
    if (o.virtualModem) {
        target = virtualModemTarget(o.port);
        modem = std::make_unique<VirtualModemPort>(target.openName, true);
    } else {
        target = parsePort(*o.port);
        preparePort(target);
    }

    installSignalHandlers();
    const int rc = runSession(o, target);
    modem.reset();
    if (const int sig = gSignal) {
        // Closed and restored: now end as the signal asked.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return 128 + sig;
    }
    return rc;
}

} // namespace tool
