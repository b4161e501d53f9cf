// comport term: an interactive terminal on one port, in the manner of
// picocom: the keyboard goes to the port, what the port receives goes to the
// screen, and an escape key (Ctrl-A) leads the terminal's own commands.
//
// One loop waits on everything at once: the keyboard, the tool's own
// descriptor of the device (bytes have come, or the device has gone), the
// signals, and a file transfer program's pipes. Sending is done by a thread
// of its own (sender.h), so a held send never stops the loop.
#include "commands.h"
#include "keyboard.h"
#include "options.h"
#include "port.h"
#include "port_watch.h"
#include "screen.h"
#include "sender.h"
#include "transfer.h"
#include "virtual_modem.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tool {

const char* const kTermUsage = R"(usage: comport term PORT [options]
       comport term [COMn] --virtual-modem [options]

An interactive terminal on a serial port, pipe or network port: what you
type is sent, what arrives is shown. PORT is COMn, a device name (ttyUSB0 is
/dev/ttyUSB0), a device path (/dev/serial/by-id/..., ./ttyV0), \PIPE\name,
the path of a Unix-domain socket, or a port server's rfc2217://HOST:PORT
(RFC 2217, as ser2net's telnet(rfc2217) accepter) or tcp://HOST:PORT (raw).

  --baud N          bit rate (default 115200)
  --parity P        none, even or odd (default none)
  --data N          data bits, 5 to 8 (default 8)
  --stop N          stop bits, 1 or 2 (default 1)
  --xonxoff         software flow control (XON/XOFF)
  --no-rtscts       no hardware flow control (RTS/CTS), even when CTS is seen
  --no-lock         do not take the port-in-use lock (flock on the device)
  --reconnect       when the device goes, wait for it to come back and go on;
                    a network port whose connection closes is connected again
                    once a second
  --echo            show what you type (local echo)
  --imap MAPS       map received bytes before showing them; MAPS is a comma-
                    separated list of crlf (CR to LF), lfcrlf (LF to CR LF),
                    crcrlf (CR to CR LF), delbs (DEL to BS)
  --omap MAPS       map typed bytes before sending them (same names)
  --log FILE        append everything received to FILE
  --timestamps      show the time at the start of each received line
  --hex             show received bytes as hex with their text
  --escape KEY      the escape key is Ctrl-KEY (a letter; default a)
  --delay MS        pause after each character sent
  --send STRING     send STRING, print what comes back and exit. A caret
                    starts an escape: ^M is CR, ^J LF, ^^ a caret, ^~ a pause
                    of half a second
  --wait MS         with --send, or when standard input ends: how long to
                    wait for an answer (default 2000)
  --virtual-modem   use the built-in virtual modem as the port (COMn names
                    it, default COM1)
  --help            show this help

Keys: the escape key (Ctrl-A) followed by
  q or x  quit                  b  send a break
  d  drop or raise DTR          h  hang up
  s  status line                v  show the settings
  u  bit rate up                n  bit rate down
  t  type a bit rate            f  flow control: none, RTS/CTS, XON/XOFF
  z  send a file (sz)           r  receive files (rz)
  ?  list these keys            the escape key again: send it
)";

namespace {

using Clock = std::chrono::steady_clock;

// Once something has arrived, this much silence counts as the end of the answer.
constexpr auto kQuietAfterAnswer = std::chrono::milliseconds(300);
constexpr auto kIdle = std::chrono::milliseconds(10);
// The class's reader thread moves bytes into the queue every 100 ms on its
// own; a loop with no descriptor to wait on looks that often too.
constexpr int kIdlePollMs = 10;
// With the device's descriptor in the poll set, arriving bytes wake the loop themselves, so this
// is only the longest sleep between looks.
constexpr int kDevicePollMs = 100;
// For the two short waits in pollTimeoutMs: bytes seen on the device but not yet queued, and a
// finished transfer whose last output is still being sent.
constexpr int kRecheckMs = 1;
// Limit on sender_.pending() for typed keys: from 1048576 on, send() drops the key.
constexpr size_t kMaxPendingKeys = 1 << 20;
// Above 262144 pending, the transfer program's output is not polled. Its pipe then fills and the
// program blocks, which holds it to the speed of the port.
constexpr size_t kMaxPendingData = 256 << 10;
constexpr auto kReconnectCheck = std::chrono::milliseconds(200);
constexpr auto kReconnectEvery = std::chrono::seconds(1); // a network port

// Must stay in ascending order: changeBitRate takes the first larger entry going up and the last
// smaller one going down.
const uint32_t kBitRates[] = {300,    600,     1200,    2400,    4800,    9600,    19200,
                              38400,  57600,   115200,  230400,  460800,  500000,  576000,
                              921600, 1000000, 1152000, 1500000, 2000000, 3000000, 4000000};

// What the command line asked for, constant once parsed. The defaults here have to agree with
// those kTermUsage names, such as waitMs with --wait.
struct TermOptions {
    std::optional<std::string> port;
    LineSettings line;
    bool xonXoff = false;
    bool noRtsCts = false;
    bool noLock = false;
    bool reconnect = false;
    bool echo = false;
    ByteMap omap;
    ScreenOptions screen;
    // Kept as a control code from 1 to 26, which escapeName relies on.
    uint8_t escape = 0x01; // Ctrl-A
    uint32_t delayMs = 0;
    std::optional<std::string> send;
    uint32_t waitMs = 2000;
    bool virtualModem = false;
    bool help = false;
};

// What the keys may change, carried over a reconnect.
struct LiveSettings {
    LineSettings line;
    bool rtsCts = false;
    bool xonXoff = false;
};

int32_t parseParity(std::string_view text) {
    if (text == "none") return 0;
    if (text == "even") return 1;
    if (text == "odd") return 2;
    throw UsageError("--parity wants none, even or odd, not \"" + std::string(text) + "\"");
}

// Setting bit 0x20 folds the case before the range check: 'Q' (0x51) becomes 'q' (0x71) and gives
// 17, the code for Ctrl-Q. Digits, punctuation and longer strings end in the UsageError.
uint8_t parseEscape(std::string_view text) {
    if (text.size() == 1) {
        const char c = static_cast<char>(text[0] | 0x20);
        if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 1);
    }
    throw UsageError("--escape wants a letter (a for Ctrl-A), not \"" + std::string(text) + "\"");
}

// The reverse of parseEscape: 17 gives 'A' + 16, so "Ctrl-Q".
std::string escapeName(uint8_t escape) {
    return std::string("Ctrl-") + static_cast<char>('A' + escape - 1);
}

// Reads the whole command line even after --help, so a bad option behind it is still a UsageError.
// When an option with a value is repeated, the last one counts.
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
        // Calls noValue before it sets the field, so that the check on an attached value comes
        // first.
        auto flag = [&r](bool& field) {
            r.noValue();
            field = true;
        };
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
            flag(o.xonXoff);
        } else if (name == "--no-rtscts") {
            flag(o.noRtsCts);
        } else if (name == "--no-lock") {
            flag(o.noLock);
        } else if (name == "--reconnect") {
            flag(o.reconnect);
        } else if (name == "--echo") {
            flag(o.echo);
        } else if (name == "--imap") {
            o.screen.imap = parseByteMap(r.value(), name);
        } else if (name == "--omap") {
            o.omap = parseByteMap(r.value(), name);
        } else if (name == "--log") {
            o.screen.logPath = std::string(r.value());
            // An empty logPath means no log to Screen, so an empty name would otherwise switch
            // logging off without a word.
            if (o.screen.logPath.empty()) throw UsageError("--log needs a file name");
        } else if (name == "--timestamps") {
            flag(o.screen.timestamps);
        } else if (name == "--hex") {
            flag(o.screen.hex);
        } else if (name == "--escape") {
            o.escape = parseEscape(r.value());
        } else if (name == "--delay") {
            o.delayMs = parseNumber(r.value(), name, 0, 10'000);
        } else if (name == "--send") {
            o.send = std::string(r.value());
        } else if (name == "--wait") {
            o.waitMs = parseNumber(r.value(), name, 0, 600'000);
        } else if (name == "--virtual-modem") {
            flag(o.virtualModem);
        } else {
            r.unknown();
        }
    }
    return o;
}

// A key added to Terminal::command has to be added here and in kTermUsage too; the three lists are
// separate.
std::string keyHelp(uint8_t escape) {
    return escapeName(escape) +
           " then: q quit, b break, d DTR, h hang up, s status, v settings, u/n bit rate "
           "up/down, t type a bit rate, f flow control, z send a file (sz), r receive (rz), "
           "? keys, " +
           escapeName(escape) + " itself";
}

// ---- The terminal ------------------------------------------------------------

enum class SessionEnd { Quit, InputEnded, DeviceGone, PeerClosed, ConnectionClosed, Signal };

// Runs one open port until the session ends. It holds the port as a bare pointer and the target,
// options, settings, watch and screen by reference, so those must outlive it. Its destructor
// closes the port, but the port object stays with the Session. Changes made by keys go into
// settings, from where the next Session takes them.
class Terminal {
  public:
    Terminal(ComPort* port, const PortTarget& target, const TermOptions& options,
             LiveSettings& settings, const PortWatch& watch, Screen& screen)
        : port_(port), target_(target), options_(options), settings_(settings), watch_(watch),
          screen_(screen), sender_(port, options.delayMs) {}
    ~Terminal() { shutDown(); }

    SessionEnd interactive();
    void sendAndShow(const std::string& text);
    // Stops sending and closes the port, which ends a write still held.
    void shutDown();

  private:
    // A line being typed for a command. While one is set, key() hands the keyboard's bytes to
    // promptKey, and done gets the text once Enter is pressed.
    struct Prompt {
        std::string label;
        std::string text;
        std::function<void(const std::string&)> done;
    };

    bool pump();
    void deliver(const char* data, size_t size);
    bool collectAnswer(std::chrono::milliseconds firstWait);
    int pollTimeoutMs(bool devicePolled) const;
    void readKeys();
    void key(uint8_t byte);
    void promptKey(uint8_t byte);
    void command(uint8_t byte);
    void send(uint8_t byte);
    void toggleDtr();
    void status();
    void showSettings();
    void changeBitRate(int step);
    void setBitRate(uint32_t rate);
    void cycleFlow();
    void startTransfer(std::vector<std::string> argv);
    void serviceTransfer(short outEvents, short inEvents);
    void endTransfer();
    bool peerGone() const;

    ComPort* port_;
    const PortTarget& target_;
    const TermOptions& options_;
    LiveSettings& settings_;
    const PortWatch& watch_;
    Screen& screen_;
    Sender sender_;
    std::unique_ptr<Transfer> transfer_;
    std::optional<Prompt> prompt_;
    bool dtrOn_ = true; // the open raises DTR
    bool escapePending_ = false;
    bool quit_ = false;
    // Cleared when standard input ends; the loop then stops polling it.
    bool keyboardOpen_ = true;
    bool recheck_ = false;                   // readiness seen, nothing queued yet: look again soon
    std::optional<Clock::time_point> endAt_; // standard input has ended: when to stop
    // Keeps the warning to one per run of dropped keys; the next key accepted clears it.
    bool droppedKeys_ = false;
    bool transferEnding_ = false; // the program has ended; its last bytes are still going out
    // Makes a second shutDown do nothing, so an explicit call and the destructor can both happen.
    bool closed_ = false;
};

// The order matters. The transfer goes first, as it is a source of data to send, then the sender
// is told to stop. The join comes after ClosePort, because a thread held in a write may return
// only when the port closes, and joining earlier could wait for it without end.
void Terminal::shutDown() {
    if (closed_) return;
    closed_ = true;
    transfer_.reset();
    sender_.stop();
    ComPort_ClosePort(port_);
    sender_.join();
}

// Moves what the port has received to the screen (or to a transfer
// program). GetBytes is asked only for what BufferSize reports queued, so it
// never waits.
bool Terminal::pump() {
    const int32_t queued = ComPort_BufferSize(port_);
    if (queued <= 0) return false;
    char buffer[16384];
    // A larger queue is taken in pieces: with 20000 bytes queued this call moves 16384, and the
    // next one the other 3616. Callers that want the queue empty therefore loop until pump()
    // returns false.
    const int32_t want = queued < int32_t{sizeof buffer} ? queued : int32_t{sizeof buffer};
    const int32_t got = ComPort_GetBytes(port_, buffer, want);
    if (got <= 0) return false;
    deliver(buffer, static_cast<size_t>(got));
    return true;
}

// While a transfer runs, received bytes are protocol data: they go to the program and are neither
// shown nor logged.
void Terminal::deliver(const char* data, size_t size) {
    if (transfer_)
        transfer_->feed(data, size);
    else
        screen_.received(data, size);
}

// Waits firstWait for the first bytes, then until 300 ms pass without more. With a wait of 2000
// ms, bytes at 1900 ms move the deadline to 2200 ms. Returns whether anything came, so a signal
// before the first byte also gives false.
bool Terminal::collectAnswer(std::chrono::milliseconds firstWait) {
    auto deadline = Clock::now() + firstWait;
    bool any = false;
    while (!pendingSignal() && !quit_) {
        // Asked before the deadline and the peer are checked, so bytes already queued are shown
        // even with a wait of 0 or after the far end has gone.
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

// The string goes out on the sending thread, so that a signal still ends a
// send the far end does not take.
void Terminal::sendAndShow(const std::string& text) {
    // The wait for an answer starts once nothing is pending, so a slow send does not use it up.
    // Nothing is pumped in the meantime; collectAnswer picks up what has arrived.
    sender_.text(text);
    while (sender_.pending() > 0 && !pendingSignal()) {
        // Sleeping on the signal descriptor lets a signal cut the pause short.
        pollfd p{signalFd(), POLLIN, 0};
        ::poll(&p, 1, kIdlePollMs);
    }
    // A signal also leaves the answer empty, but then the user broke off the wait and the message
    // would mislead.
    if (!collectAnswer(std::chrono::milliseconds(options_.waitMs)) && !pendingSignal())
        say("no answer from " + target_.describe() + " within " + std::to_string(options_.waitMs) +
            " ms");
}

int Terminal::pollTimeoutMs(bool devicePolled) const {
    // Takes precedence over the other limits, since both states are expected to pass quickly.
    if (recheck_ || transferEnding_) return kRecheckMs;
    int ms = devicePolled ? kDevicePollMs : kIdlePollMs;
    if (endAt_) {
        // Rounded up, since rounding down would turn the last fraction of a millisecond into a
        // timeout of 0 and spin until the deadline. With 37.2 ms left the result is 38; with 500
        // ms left the ordinary limit of 10 or 100 applies.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*endAt_ - Clock::now()).count();
        ms = std::min<int>(ms, left < 0 ? 0 : static_cast<int>(left));
    }
    return ms;
}

// One pass waits, takes keys, serves the transfer, empties the receive queue and only then decides
// whether the session is over. That order lets bytes received before a hang-up reach the screen.
// The return value tells interactiveSessions whether to stop or to reconnect.
SessionEnd Terminal::interactive() {
    enum { kKeys, kSignal, kDevice, kFromProgram, kToProgram, kCount };
    while (!quit_) {
        if (pendingSignal()) return SessionEnd::Signal;
        std::array<pollfd, kCount> fds{};
        // poll skips negative descriptors, so -1 switches an entry off while its index stays the
        // same. Ended input has to be switched off, or poll would report it at once in each pass.
        fds[kKeys] = {keyboardOpen_ ? STDIN_FILENO : -1, POLLIN, 0};
        fds[kSignal] = {signalFd(), POLLIN, 0};
        fds[kDevice] = {watch_.fd(), POLLIN, 0};
        const bool holdProgram = sender_.pending() > kMaxPendingData;
        fds[kFromProgram] = {transfer_ && !holdProgram ? transfer_->output() : -1, POLLIN, 0};
        // An empty pipe is writable nearly all the time, so POLLOUT is asked for only while there
        // is input for the program; otherwise the loop would not sleep.
        fds[kToProgram] = {transfer_ && transfer_->inputPending() ? transfer_->input() : -1,
                           POLLOUT, 0};
        const int n = ::poll(fds.data(), fds.size(), pollTimeoutMs(watch_.fd() >= 0));
        // After EINTR the pass goes on with no events set: queued bytes are still moved, and the
        // signal is seen at the top of the loop.
        if (n < 0 && errno != EINTR) return SessionEnd::Quit;
        if (n > 0 && fds[kKeys].revents) readKeys();
        // readKeys may have started this transfer after the poll. Its two entries were then -1,
        // their revents are 0, and the call does nothing.
        if (transfer_) serviceTransfer(fds[kFromProgram].revents, fds[kToProgram].revents);
        // The program's last output must leave the sender before the transfer is reported as over
        // and the keyboard is given back.
        if (transferEnding_ && sender_.pending() == 0) endTransfer();

        bool any = false;
        while (!quit_ && pump())
            any = true;
        // The class's reader thread may have taken the bytes off the device without having queued
        // them yet. The descriptor then goes quiet and the next look could be 100 ms away, so the
        // next pass waits at most 1 ms. The last condition keeps two such passes from following
        // each other.
        recheck_ = !any && (fds[kDevice].revents & POLLIN) && !recheck_;
        // Input has ended but answers still arrive: stay until 300 ms pass without any, as
        // collectAnswer does.
        if (any && endAt_) endAt_ = Clock::now() + kQuietAfterAnswer;

        // poll reports these three without being asked. The queue is emptied first, so the last
        // bytes before an unplugging are not lost.
        if (fds[kDevice].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            while (pump()) {
            }
            return SessionEnd::DeviceGone;
        }
        if (peerGone()) {
            while (pump()) {
            }
            // peerGone is true only for pipes and network ports, and of the two only the network
            // port can be connected again.
            return target_.isNetwork() ? SessionEnd::ConnectionClosed : SessionEnd::PeerClosed;
        }
        if (endAt_ && sender_.pending() > 0) endAt_ = Clock::now() + kQuietAfterAnswer;
        if (endAt_ && Clock::now() >= *endAt_) return SessionEnd::InputEnded;
    }
    return SessionEnd::Quit;
}

void Terminal::readKeys() {
    uint8_t keys[4096];
    const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
    if (n > 0) {
        // Keys read together with the quit command but typed after it are thrown away.
        for (ssize_t i = 0; i < n && !quit_; ++i)
            key(keys[i]);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The input has ended (a pipe, or a hung-up terminal): what was
        // typed goes out, what comes back is shown, then the session ends.
        keyboardOpen_ = false;
        endAt_ = Clock::now() + std::chrono::milliseconds(options_.waitMs);
    }
}

// The order of the tests decides who gets a key: an open prompt first, then a command after the
// escape key, then the escape key itself, and last the port. With Ctrl-A as escape, Ctrl-A Ctrl-A
// sends one 0x01.
void Terminal::key(uint8_t byte) {
    if (prompt_) return promptKey(byte);
    if (escapePending_) {
        escapePending_ = false;
        return byte == options_.escape ? send(byte) : command(byte);
    }
    if (byte == options_.escape) {
        escapePending_ = true;
        return;
    }
    if (transfer_) return; // the keyboard waits while a transfer runs
    send(byte);
}

void Terminal::send(uint8_t byte) {
    // The sending thread may be held by flow control for as long as the far end likes; without a
    // limit the queue would grow with each key typed.
    if (sender_.pending() >= kMaxPendingKeys) {
        if (!droppedKeys_) say("the port is not taking what is sent: keys are dropped");
        droppedKeys_ = true;
        return;
    }
    droppedKeys_ = false;
    std::string out;
    mapByte(options_.omap, byte, out);
    // The echo shows what is sent, after omap. Screen then puts it through imap, or the hex view,
    // like received bytes.
    if (options_.echo) screen_.echoed(out.data(), out.size());
    sender_.keys(std::move(out));
}

// A line typed for a command: Enter ends it, Backspace takes back, Ctrl-C
// or Escape cancels.
void Terminal::promptKey(uint8_t byte) {
    Prompt& p = *prompt_;
    if (byte == '\r' || byte == '\n') {
        writeAll(STDERR_FILENO, lineEnd(), std::string_view(lineEnd()).size());
        // The prompt is moved out and cleared before the callback runs, so the callback is free to
        // open another prompt without destroying the function it is running in, and the next key
        // goes the normal way.
        Prompt done = std::move(p);
        prompt_.reset();
        return done.done(done.text);
    }
    if (byte == 0x03 || byte == 0x1B) {
        // p refers into prompt_, so it must not be used after this.
        prompt_.reset();
        writeAll(STDERR_FILENO, lineEnd(), std::string_view(lineEnd()).size());
        return say("cancelled");
    }
    // With nothing typed yet, Backspace falls through to the control-character test below and is
    // ignored, so it cannot rub out the label.
    if ((byte == 0x7F || byte == 0x08) && !p.text.empty()) {
        p.text.pop_back();
        writeAll(STDERR_FILENO, "\b \b", 3);
        return;
    }
    // Other control characters are ignored, among them the escape key when it is Ctrl-A; bytes
    // from 0x80 up are taken as text.
    if (byte < 0x20 || byte == 0x7F) return;
    p.text += static_cast<char>(byte);
    writeAll(STDERR_FILENO, reinterpret_cast<const char*>(&byte), 1);
}

// The key after the escape key; Ctrl with the letter does the same as the letter.
void Terminal::command(uint8_t byte) {
    // Ctrl-Q arrives as 17 and becomes 16 + 'a', which is 'q'. The same rule makes a Backspace key
    // that sends 0x08 count as 'h'.
    if (byte >= 1 && byte <= 26) byte = static_cast<uint8_t>(byte - 1 + 'a');
    // The other commands would disturb the program's exchange or start a second one.
    if (transfer_ && byte != 'q' && byte != 'x') return say("a transfer runs: q ends it");
    // Opens the prompt and returns at once; done runs later, from promptKey. The callbacks capture
    // this, which holds because prompt_ is a member and goes with the Terminal.
    auto ask = [this](const char* label, std::function<void(const std::string&)> done) {
        prompt_ = Prompt{label, "", std::move(done)};
        const std::string text = std::string("comport: ") + label;
        writeAll(STDERR_FILENO, text.data(), text.size());
    };
    switch (byte) {
    case 'q':
    case 'x':
        // Only marks the end: interactive() leaves its loop, and the port is closed in shutDown,
        // which also drops a running transfer.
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
        // Set after either outcome, so the next d lowers DTR.
        dtrOn_ = true;
        break;
    case 's':
        status();
        break;
    case 'v':
        showSettings();
        break;
    case 'u':
        changeBitRate(+1);
        break;
    case 'n':
        changeBitRate(-1);
        break;
    case 't':
        ask("bit rate: ", [this](const std::string& text) {
            // A mistyped number must not leave the key handler as an exception, since that would
            // unwind interactive() and end the session.
            try {
                setBitRate(parseNumber(text, "the bit rate", 1, 4'000'000));
            } catch (const UsageError& e) {
                say(e.what());
            }
        });
        break;
    case 'f':
        cycleFlow();
        break;
    case 'z':
        ask("file to send: ", [this](const std::string& file) {
            if (file.empty()) return say("no file given");
            // The "--" keeps sz from reading a file name that starts with a dash as an option.
            startTransfer({"sz", "--", file});
        });
        break;
    case 'r':
        startTransfer({"rz"});
        break;
    case '?':
        say(keyHelp(options_.escape));
        break;
    default:
        say("no such key after " + escapeName(options_.escape) + " (" +
            escapeName(options_.escape) + " ? lists them)");
    }
}

// Goes by dtrOn_, the terminal's own record, which is not read back from the port. Code that
// changes DTR elsewhere has to update it, as the hang-up command does.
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
    // holder starts zero-filled and is shown only when the query reports a lock.
    const bool locked = ComPort_QueryExclusiveLockName(port_, holder) != 0;
    say(formatModemLines(lines) + ", DTR " + (dtrOn_ ? "on" : "off") + " | receiving " +
        std::to_string(ComPort_GetInstRecvCPS(port_)) + " cps (average " +
        std::to_string(ComPort_GetAvgRecvCPS(port_, 0)) + "), sending average " +
        std::to_string(ComPort_GetAvgSendCPS(port_, 0)) + " cps | " +
        std::to_string(ComPort_BytesInOurBuffer(port_)) +
        " bytes queued | lock: " + (locked ? std::string(holder) : "none"));
}

void Terminal::showSettings() {
    // The line comes from settings_.line, which is kept at what the driver took, while the flow
    // control is asked of the port at the time.
    std::string line = target_.describe();
    if (!target_.isPipe())
        line += ": " + formatLine(settings_.line) + ", RTS/CTS " +
                (ComPort_GetRTSCTS(port_) ? "on" : "off") + ", XON/XOFF " +
                (ComPort_GetXONXOFF(port_) ? "on" : "off");
    line += " | echo " + std::string(options_.echo ? "on" : "off") + ", imap " +
            describeByteMap(options_.screen.imap) + ", omap " + describeByteMap(options_.omap) +
            (options_.screen.hex ? ", hex" : "") +
            (options_.screen.timestamps ? ", timestamps" : "") +
            (options_.screen.logPath.empty() ? "" : ", log " + options_.screen.logPath) +
            " | escape " + escapeName(options_.escape);
    say(line);
}

// Works from rates outside the table too: from 31250 a step up gives 38400 and a step down 19200.
// At 4000000 going up, or at 300 and below going down, nothing is found and the rate stays.
void Terminal::changeBitRate(int step) {
    const uint32_t now = settings_.line.bitRate;
    uint32_t next = now;
    if (step > 0) {
        for (uint32_t rate : kBitRates)
            if (rate > now) {
                next = rate;
                break;
            }
    } else {
        for (uint32_t rate : kBitRates)
            if (rate < now) next = rate;
    }
    if (next == now) return say("bit rate stays at " + std::to_string(now));
    setBitRate(next);
}

// The open port is configured again through SetComPortInfo with the same
// port number, which keeps it open; the flow control is put back after.
void Terminal::setBitRate(uint32_t rate) {
    if (target_.isPipe()) return say("a pipe has no bit rate");
    const bool rtsCts = ComPort_GetRTSCTS(port_) != 0;
    const bool xonXoff = ComPort_GetXONXOFF(port_) != 0;
    LineSettings line = settings_.line;
    // Parity, data bits and stop bits stay as the port holds them; only the rate is asked anew.
    line.bitRate = rate;
    ComPort_SetComPortInfo(port_, target_.number, line.bitRate, line.parity, line.dataBits,
                           line.stopBits, "");
    ComPort_SetRTSCTS(port_, rtsCts ? 1 : 0);
    ComPort_SetXONXOFF(port_, xonXoff ? 1 : 0);
    // The next key starts from what the driver took.
    settings_.line = heldLine(port_, line);
    // settings_.line now holds the port's answer even when the rate was refused, so a later step
    // or a reconnect starts from the real rate. When several settings were refused, the first is
    // reported.
    const std::vector<std::string> refused = refusals(line, settings_.line);
    say(refused.empty() ? "bit rate " + std::to_string(settings_.line.bitRate) : refused.front());
}

void Terminal::cycleFlow() {
    if (target_.isPipe()) return say("a pipe has no flow control");
    const bool rtsCts = ComPort_GetRTSCTS(port_) != 0;
    const bool xonXoff = ComPort_GetXONXOFF(port_) != 0;
    // none -> RTS/CTS -> XON/XOFF -> none
    const bool wantRtsCts = !rtsCts && !xonXoff;
    // Follows RTS/CTS alone, so a port with both kinds on goes to XON/XOFF only. With just
    // XON/XOFF on, both wishes are false and the cycle is back at none.
    const bool wantXonXoff = rtsCts;
    ComPort_SetRTSCTS(port_, wantRtsCts ? 1 : 0);
    ComPort_SetXONXOFF(port_, wantXonXoff ? 1 : 0);
    // Told as the port has it now.
    settings_.rtsCts = ComPort_GetRTSCTS(port_) != 0;
    // Storing what the port reports, not what was wanted, means a reconnect restores the flow
    // control that was really in force.
    settings_.xonXoff = ComPort_GetXONXOFF(port_) != 0;
    if (settings_.rtsCts != wantRtsCts || settings_.xonXoff != wantXonXoff)
        return say("flow control refused; the port has RTS/CTS " +
                   std::string(settings_.rtsCts ? "on" : "off") + ", XON/XOFF " +
                   (settings_.xonXoff ? "on" : "off"));
    say(settings_.rtsCts    ? "flow control RTS/CTS"
        : settings_.xonXoff ? "flow control XON/XOFF"
                            : "no flow control");
}

void Terminal::startTransfer(std::vector<std::string> argv) {
    const std::string name = argv[0];
    auto transfer = std::make_unique<Transfer>(argv);
    if (!transfer->started()) return say(transfer->error());
    // Set only once the program has started; after a failed start transfer_ stays null and
    // received bytes go on to the screen.
    transfer_ = std::move(transfer);
    say(name + " started; " + escapeName(options_.escape) + " q ends it");
}

// The arguments are the poll results for the program's output and input; 0 means nothing to do on
// that side.
void Terminal::serviceTransfer(short outEvents, short inEvents) {
    if (inEvents) transfer_->flushInput();
    if (!outEvents) return;
    std::string out;
    // A false result marks the end of the output, but out may still hold the last bytes. They are
    // sent all the same, and transfer_ is kept until interactive() finds the sender empty.
    transferEnding_ = !transfer_->readOutput(out);
    // Program output skips omap and the echo, since changing a byte would break the transfer
    // protocol.
    sender_.data(std::move(out));
}

// Once what the program wrote last has gone out, the keyboard is back.
void Terminal::endTransfer() {
    transferEnding_ = false;
    // The result has to be fetched before the reset destroys the Transfer.
    const std::string result = transfer_->finish();
    transfer_.reset();
    say("transfer " + result);
}

// A pipe whose far end has gone shows no carrier; a network port's
// connection says itself when it has ended.
bool Terminal::peerGone() const {
    // A serial device gives false on both lines, so a modem that drops its carrier does not end
    // the session; a device that goes is seen by poll instead.
    if (target_.isNetwork()) return ComPort_IsOpen(port_) == 0 || connectionClosed(port_);
    return target_.isPipe() && (ComPort_ModemStatus(port_) & DCD_ON) == 0;
}

// ---- Sessions ------------------------------------------------------------------

PortTarget virtualModemTarget(const std::optional<std::string>& port) {
    PortTarget target = parsePort(port.value_or("COM1"));
    if (target.kind != PortTarget::Kind::Com || target.number == PIPE_PORT)
        throw UsageError("--virtual-modem takes a COMn name other than COM9 (the pipe port)");
    // Not an absolute path, so PortWatch opens and locks nothing, and the loop looks for bytes
    // every 10 ms. preparePort is not called for this target, as there is no device to check.
    target.path = "built-in virtual modem";
    return target;
}

std::string banner(ComPort* port, const PortTarget& target, const LineSettings& line) {
    if (target.isPipe()) return target.describe() + " open (a pipe)";
    return target.describe() + " open at " + formatLine(line) + ", RTS/CTS " +
           (ComPort_GetRTSCTS(port) ? "on" : "off") + ", XON/XOFF " +
           (ComPort_GetXONXOFF(port) ? "on" : "off");
}

// One open of the port; the keyboard (raw or not) is the caller's.
class Session {
  public:
    // The lock is taken before the port object exists, so a device in use elsewhere is refused
    // without touching its line. A first open applies the flow control options and records the
    // outcome in settings; a reopening puts back what settings held when the last session ended.
    Session(const PortTarget& target, const TermOptions& o, LiveSettings& settings, bool reopening)
        : watch_(target, !o.noLock) {
        // A copy, because settings.line is overwritten below with what the driver took and
        // refusals() compares the two.
        const LineSettings asked = settings.line;
        object_.open(target, asked);
        ComPort* port = object_.get();
        // The settings from here on are those the driver took.
        if (!target.isPipe()) {
            settings.line = heldLine(port, asked);
            refusals_ = refusals(asked, settings.line);
        }
        if (reopening) {
            ComPort_SetRTSCTS(port, settings.rtsCts ? 1 : 0);
            ComPort_SetXONXOFF(port, settings.xonXoff ? 1 : 0);
        } else {
            // Without an option, the flow control stays as the open left it.
            if (o.xonXoff) ComPort_SetXONXOFF(port, 1);
            if (o.noRtsCts) ComPort_SetRTSCTS(port, 0);
            settings.rtsCts = ComPort_GetRTSCTS(port) != 0;
            settings.xonXoff = ComPort_GetXONXOFF(port) != 0;
        }
        ComPort_ExclusiveLock(port, "comport term");
    }
    // Runs before the members go, so the port object is still there to unlock. Then object_ closes
    // the port, and watch_ gives up the flock last; swapping the two members would release the
    // device while it is still open.
    ~Session() { ComPort_ExclusiveUnLock(object_.get()); }

    ComPort* port() const { return object_.get(); }
    const PortWatch& watch() const { return watch_; }
    void sayRefusals() const {
        for (const std::string& text : refusals_)
            say(text);
    }

  private:
    std::vector<std::string> refusals_; // what the driver did not take of the open's settings
    PortWatch watch_;                   // locked before the class opens the device
    PortObject object_;
};

// Calls attempt, and again every `every`, until it succeeds; false when the
// user quits (the escape key, then q), the input ends or a signal comes
// first.
bool retryUntil(const TermOptions& o, std::chrono::milliseconds every,
                const std::function<bool()>& attempt) {
    // Kept across attempts, so the escape key in one pause and q in the next still quit.
    bool escape = false;
    for (;;) {
        if (attempt()) return true;
        // Counted from the end of the attempt, so a slow connect is still followed by a full
        // pause.
        const auto next = Clock::now() + every;
        for (auto now = Clock::now(); now < next; now = Clock::now()) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd(), POLLIN, 0}};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
            ::poll(fds, 2, static_cast<int>(left.count()));
            if (pendingSignal()) return false;
            // Woken by nothing of use: the inner loop goes on with what is left of the pause.
            if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
            uint8_t keys[256];
            const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
            for (ssize_t i = 0; i < n; ++i) {
                // 17 is Ctrl-Q, for a user who keeps Ctrl down. Other keys typed while waiting are
                // dropped, not sent later.
                if (escape && (keys[i] == 'q' || keys[i] == 'x' || keys[i] == 17)) return false;
                escape = keys[i] == o.escape;
            }
        }
    }
}

// The device has come back under the name given.
bool deviceBack(const TermOptions& o, PortTarget& target) {
    try {
        // Prepared in a new object, so target stays as it was when the device is not back yet. The
        // name is resolved again because it may now lead to another device node.
        PortTarget again = parsePort(*o.port);
        preparePort(again);
        target = again;
        return true;
    } catch (const Failure&) {
        return false;
    }
}

// A new connection to a network port, or null while the server is not
// there (refused, or accepted and closed at once).
std::unique_ptr<Session> connectAgain(const PortTarget& target, const TermOptions& o,
                                      LiveSettings& settings) {
    try {
        auto session = std::make_unique<Session>(target, o, settings, true);
        // If the server has already hung up, the new Session is destroyed here and the attempt
        // counts as failed.
        if (!connectionClosed(session->port())) return session;
    } catch (const Failure&) {
    }
    return nullptr;
}

int interactiveSessions(const TermOptions& o, PortTarget& target, LiveSettings& settings,
                        std::unique_ptr<Session> session) {
    // Outlives the single sessions, so the log file stays open and the line-start state carries
    // over a reconnect.
    Screen screen(o.screen);
    say(banner(session->port(), target, settings.line));
    session->sayRefusals();
    RawKeyboard keyboard;
    say(escapeName(o.escape) + " q quits, " + escapeName(o.escape) + " ? lists the keys");
    for (;;) {
        SessionEnd end;
        {
            // The inner scope ends the Terminal, and with it the sending thread, before the
            // Session that owns its port and watch is reset.
            Terminal terminal(session->port(), target, o, settings, session->watch(), screen);
            end = terminal.interactive();
        }
        // Needed before a reopening: a flock belongs to its open descriptor, so the old watch
        // would make the new one fail as "in use by another program" even within this process.
        session.reset();
        switch (end) {
        case SessionEnd::Quit:
        case SessionEnd::InputEnded:
        case SessionEnd::Signal:
            // A signal returns here like a normal end; runTerm then ends the process by that
            // signal.
            return kExitOk;
        case SessionEnd::PeerClosed:
            say("the other end closed " + target.describe());
            // --reconnect does not apply to a pipe.
            return kExitFailure;
        case SessionEnd::DeviceGone:
            say(target.describe() + ": device gone");
            if (!o.reconnect) return kExitFailure;
            say("waiting for " + *o.port + " to come back (" + escapeName(o.escape) + " q quits)");
            if (!retryUntil(o, kReconnectCheck, [&] { return deviceBack(o, target); }))
                return kExitOk;
            break;
        case SessionEnd::ConnectionClosed:
            say("connection closed: " + target.describe());
            if (!o.reconnect) return kExitFailure;
            say("reconnecting once a second (" + escapeName(o.escape) + " q quits)");
            if (!retryUntil(o, kReconnectEvery, [&] {
                    // Assigned to the outer session, so the connection that passed the test is the
                    // one used below.
                    session = connectAgain(target, o, settings);
                    return session != nullptr;
                }))
                return kExitOk;
            break;
        }
        try {
            // Only the returned device gets here without a session; connectAgain has already made
            // the network one.
            if (!session) session = std::make_unique<Session>(target, o, settings, true);
            say("reconnected: " + banner(session->port(), target, settings.line));
            session->sayRefusals();
        } catch (const Failure& e) {
            // The device is there again but cannot be opened or locked, and this is not retried.
            say(std::string(e.what()));
            return kExitFailure;
        }
    }
}

} // namespace

int runTerm(Args args) {
    const TermOptions o = parseTermOptions(args);
    if (o.help) {
        std::fputs(kTermUsage, stdout);
        return kExitOk;
    }
    if (!o.port && !o.virtualModem) throw UsageError("PORT is missing");
    if (o.reconnect && o.virtualModem)
        throw UsageError("--reconnect is for a device; the virtual modem never goes");
    silenceNotices();

    PortTarget target;
    std::unique_ptr<VirtualModemPort> modem;
    if (o.virtualModem) {
        target = virtualModemTarget(o.port);
        // The modem must be running before the Session opens its name. As modem is declared before
        // session, an exception also destroys them in the right order, the port first.
        modem = std::make_unique<VirtualModemPort>(target.openName, true);
    } else {
        target = parsePort(*o.port);
        preparePort(target);
    }

    // Installed before the port is opened: from here on a signal is only noted, so the port can be
    // closed before the program ends.
    installSignalHandlers();
    // The flow control fields stay false until the first Session fills them in from the port.
    LiveSettings settings{o.line};
    auto session = std::make_unique<Session>(target, o, settings, false);
    int rc = kExitOk;
    if (o.send) {
        Screen screen(o.screen);
        session->sayRefusals();
        Terminal terminal(session->port(), target, o, settings, session->watch(), screen);
        // Silence is reported in words only; rc stays kExitOk.
        terminal.sendAndShow(*o.send);
    } else {
        rc = interactiveSessions(o, target, settings, std::move(session));
    }
    // Closes the port after --send; in the interactive case session was moved away and this does
    // nothing. Both resets are explicit because ending by a signal below runs no destructors.
    session.reset();
    modem.reset();
    if (const int sig = pendingSignal()) {
        // Closed and restored: now end as the signal asked.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        // Reached only if the raise did not end the process; follows the shell's convention, 130
        // for SIGINT (2).
        return 128 + sig;
    }
    return rc;
}

} // namespace tool
