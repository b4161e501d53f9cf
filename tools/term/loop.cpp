// comport term: an interactive terminal on one port, in the manner of
// picocom: the keyboard goes to the port, what the port receives goes to the
// screen, and an escape key (Ctrl-A) leads the terminal's own commands.
//
// One loop waits on everything at once: the keyboard, the signals, the
// port's input (through PortWaker, so an idle session does not wake), the
// tool's own descriptor of the device (for its hang-up) and a file transfer
// program's pipes. Each turn takes at most kMaxPerTurn received bytes before
// it looks at the keys and signals again, so no flood holds off Ctrl-A q.
// Sending is done by a thread of its own (term/sender.h), so a held send never
// stops the loop.
#include "../../comport/caret.h"
#include "command_line.h"
#include "commands.h"
#include "io/byte_map.h"
#include "io/console.h"
#include "io/screen.h"
#include "list/device_match.h"
#include "port/line_state.h"
#include "port/network.h"
#include "port/open.h"
#include "port/target.h"
#include "port/watch.h"
#include "term/keys.h"
#include "term/options.h"
#include "term/profiles.h"
#include "term/sender.h"
#include "term/transfer.h"
#include "term/waker.h"
#include "virtual_modem.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kQuietAfterAnswer = milliseconds(300);
constexpr auto kIdle = milliseconds(10);
constexpr int kIdlePollMs = 10;
constexpr size_t kMaxPerTurn = 64 << 10; // received bytes a turn takes before keys and signals
constexpr size_t kMaxDrainAtEnd = 1 << 20;
constexpr size_t kMaxPendingKeys = 1 << 20;
constexpr size_t kMaxPendingData = 256 << 10;
constexpr size_t kLineWidth = 80;
constexpr auto kReconnectCheck = milliseconds(200);
constexpr auto kReconnectEvery = std::chrono::seconds(1); // a network port

const uint32_t kBitRates[] = {300,    600,     1200,    2400,    4800,    9600,    19200,
                              38400,  57600,   115200,  230400,  460800,  500000,  576000,
                              921600, 1000000, 1152000, 1500000, 2000000, 3000000, 4000000};

// What the keys may change, carried over a reconnect.
struct LiveSettings {
    LineSettings line;
    bool rtsCts = false;
    bool xonXoff = false;
    bool dtr = true; // the tool's own view of the lines it drives
    bool rts = true;
};

// ---- The modem lines the tool drives ------------------------------------------

// Sets DTR and RTS on the handle the class lends: on where asked, off where
// asked, the others left alone. False when the driver refuses.
bool setModemLines(ComPort* port, uint8_t on, uint8_t off) {
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    if (handle == 0) return false;
    uint8_t param[2] = {on, off};
    uint8_t error[2] = {};
    uint32_t paramLen = sizeof param, dataLen = sizeof error;
    return DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, param, sizeof param, &paramLen,
                       error, sizeof error, &dataLen) == NO_ERROR;
}

// The class holds DTR and RTS on in every control block it sends (the open,
// a bit-rate or flow change): a line the tool keeps off is lowered again.
// False when the driver refuses.
bool reassertLines(ComPort* port, const LiveSettings& s) {
    uint8_t off = 0xFF;
    if (!s.dtr) off &= DTR_OFF;
    if (!s.rts && !s.rtsCts) off &= RTS_OFF;
    return off == 0xFF || setModemLines(port, 0, off);
}

// "comport: " lines of at most kLineWidth columns: the lead, then the items
// after ", " (after " " when the lead ends in a colon).
std::vector<std::string> fitLines(const std::string& lead, const std::vector<std::string>& items) {
    std::vector<std::string> lines{lead};
    constexpr size_t kPrefix = 9; // "comport: "
    bool first = true;
    for (const std::string& item : items) {
        std::string& last = lines.back();
        const std::string separator = first && !lead.empty() && lead.back() == ':' ? " " : ", ";
        // One column kept for the comma that ends a line continued.
        if (kPrefix + last.size() + separator.size() + item.size() + 1 > kLineWidth) {
            if (!first) last += ",";
            lines.push_back("  " + item);
        } else {
            last += separator + item;
        }
        first = false;
    }
    return lines;
}

// ---- The terminal ------------------------------------------------------------

enum class SessionEnd { Quit, InputEnded, Idle, DeviceGone, PeerClosed, ConnectionClosed, Signal };

class Terminal {
  public:
    Terminal(ComPort* port, const PortTarget& target, const TermOptions& options,
             LiveSettings& settings, const PortWatch& watch, Screen& screen)
        : port_(port), target_(target), options_(options), settings_(settings), watch_(watch),
          screen_(screen), sender_(port, options.delayMs, options.lineDelayMs),
          waker_(static_cast<HFILE>(ComPort_QueryCOMHandle(port))), echo_(options.echo) {}
    ~Terminal() { shutDown(); }

    SessionEnd interactive();
    // --send: true when an answer came.
    bool sendAndShow(const std::string& text);
    void sendInit(const std::string& text) { sendText(text); }
    // Stops sending and closes the port, which ends a write still held.
    void shutDown();

  private:
    struct Prompt {
        std::string label;
        std::string text;
        std::function<void(const std::string&)> done;
    };

    void sendText(const std::string& text);
    size_t pump(size_t limit);
    void deliver(const char* data, size_t size);
    bool collectAnswer(milliseconds firstWait);
    int pollTimeoutMs(bool moreQueued) const;
    bool keyboardWanted() const;
    void readKeys();
    void key(uint8_t byte);
    void promptKey(uint8_t byte);
    void ask(const char* label, std::function<void(const std::string&)> done);
    void command(uint8_t byte);
    void send(uint8_t byte);
    void note(const std::string& text);
    void notes(const std::vector<std::string>& lines);
    void toggleDtr();
    void toggleRts();
    void pulseDtr();
    void status();
    void showSettings();
    void changeBitRate(int step);
    void setLine(const LineSettings& line, const std::string& what);
    void cycleFlow();
    void cycleTimestamps();
    void toggleLog();
    void hexInput(const std::string& text);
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
    PortWaker waker_;
    std::unique_ptr<Transfer> transfer_;
    std::optional<Prompt> prompt_;
    bool echo_;
    bool hexInput_ = false;
    bool escapePending_ = false;
    bool quit_ = false;
    bool keyboardOpen_ = true;
    bool keyboardIsTty_ = ::isatty(STDIN_FILENO) != 0;
    std::optional<Clock::time_point> endAt_;    // standard input has ended: when to stop
    std::optional<Clock::time_point> pulseEnd_; // DTR is raised again then
    Clock::time_point lastTraffic_ = Clock::now();
    bool droppedKeys_ = false;
    bool transferEnding_ = false; // the program has ended; its last bytes are still going out
    bool closed_ = false;
};

void Terminal::shutDown() {
    if (closed_) return;
    closed_ = true;
    transfer_.reset();
    sender_.stop();
    waker_.stop();
    ComPort_ClosePort(port_);
    sender_.join();
    waker_.join();
}

void Terminal::note(const std::string& text) {
    if (options_.quiet) return;
    screen_.breakLine();
    say(text);
}

void Terminal::notes(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        note(line);
}

// Moves what the port has received to the screen (or to a transfer
// program), at most limit bytes. GetBytes is asked only for what BufferSize
// reports queued, so it never waits.
size_t Terminal::pump(size_t limit) {
    size_t taken = 0;
    char buffer[16384];
    while (taken < limit) {
        const int32_t queued = ComPort_BufferSize(port_);
        if (queued <= 0) break;
        const size_t room = std::min(sizeof buffer, limit - taken);
        const int32_t want = std::min<int32_t>(queued, static_cast<int32_t>(room));
        const int32_t got = ComPort_GetBytes(port_, buffer, want);
        if (got <= 0) break;
        deliver(buffer, static_cast<size_t>(got));
        taken += static_cast<size_t>(got);
    }
    if (taken) lastTraffic_ = Clock::now();
    return taken;
}

void Terminal::deliver(const char* data, size_t size) {
    if (transfer_)
        transfer_->feed(data, size);
    else
        screen_.received(data, size);
}

bool Terminal::collectAnswer(milliseconds firstWait) {
    auto deadline = Clock::now() + firstWait;
    bool any = false;
    while (!pendingSignal() && !quit_) {
        if (pump(kMaxPerTurn)) {
            any = true;
            deadline = Clock::now() + kQuietAfterAnswer;
            continue;
        }
        if (Clock::now() >= deadline || peerGone()) break;
        pollfd p{signalFd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(kIdle.count()));
    }
    return any;
}

// The bytes SendString sends for a text with caret escapes, for --log-sent:
// the class's own parser, so the log cannot differ from the wire.
std::string caretBytes(const std::string& text) {
    std::string out;
    for (comport::CaretParser p(text.data(), text.size()); p.more();)
        if (const comport::CaretUnit u = p.next(); u.kind == comport::CaretUnit::kSend)
            out += static_cast<char>(u.byte);
    return out;
}

void Terminal::sendText(const std::string& text) {
    const std::string bytes = caretBytes(text);
    screen_.sent(bytes.data(), bytes.size());
    sender_.text(text);
}

// The string goes out on the sending thread, so that a signal still ends a
// send the far end does not take.
bool Terminal::sendAndShow(const std::string& text) {
    sendText(text);
    while (sender_.pending() > 0 && !pendingSignal()) {
        pollfd p{signalFd(), POLLIN, 0};
        ::poll(&p, 1, kIdlePollMs);
    }
    if (collectAnswer(milliseconds(options_.waitMs))) return true;
    if (!pendingSignal())
        say("no answer from " + target_.describe() + " within " + std::to_string(options_.waitMs) +
            " ms");
    return false;
}

// No timer while idle: only the deadlines that are set, and a turn at once
// while received bytes are still queued.
int Terminal::pollTimeoutMs(bool moreQueued) const {
    if (moreQueued) return 0;
    std::optional<Clock::time_point> next;
    auto earliest = [&next](std::optional<Clock::time_point> t) {
        if (t && (!next || *t < *next)) next = t;
    };
    earliest(endAt_);
    earliest(pulseEnd_);
    if (options_.exitAfterMs) earliest(lastTraffic_ + milliseconds(options_.exitAfterMs));
    // Waiting for the sender to take more (it signals nothing): a short look.
    const bool heldForSender =
        sender_.pending() > 0 &&
        (endAt_ || (transfer_ && sender_.pending() > kMaxPendingData) ||
         (keyboardOpen_ && !keyboardIsTty_ && sender_.pending() >= kMaxPendingKeys));
    if (transferEnding_ || heldForSender) return kIdlePollMs;
    if (!next) return -1;
    const auto left = std::chrono::ceil<milliseconds>(*next - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// A keyboard is read all along (keys beyond what the port takes are
// dropped, and said so); piped input waits while the port takes nothing.
bool Terminal::keyboardWanted() const {
    if (!keyboardOpen_) return false;
    return keyboardIsTty_ || sender_.pending() < kMaxPendingKeys;
}

SessionEnd Terminal::interactive() {
    enum { kKeys, kSignal, kInput, kDevice, kFromProgram, kToProgram, kCount };
    bool moreQueued = false;
    while (!quit_) {
        if (pendingSignal()) return SessionEnd::Signal;
        std::array<pollfd, kCount> fds{};
        fds[kKeys] = {keyboardWanted() ? STDIN_FILENO : -1, POLLIN, 0};
        fds[kSignal] = {signalFd(), POLLIN, 0};
        fds[kInput] = {waker_.fd(), POLLIN, 0};
        fds[kDevice] = {watch_.fd(), 0, 0}; // its hang-up only
        const bool holdProgram = sender_.pending() > kMaxPendingData;
        fds[kFromProgram] = {transfer_ && !holdProgram ? transfer_->output() : -1, POLLIN, 0};
        fds[kToProgram] = {transfer_ && transfer_->inputPending() ? transfer_->input() : -1,
                           POLLOUT, 0};
        const int n = ::poll(fds.data(), fds.size(), pollTimeoutMs(moreQueued));
        if (n < 0 && errno != EINTR) return SessionEnd::Quit;
        if (pendingSignal()) return SessionEnd::Signal;
        if (n > 0 && fds[kKeys].revents) readKeys();
        if (quit_) break;
        if (transfer_) serviceTransfer(fds[kFromProgram].revents, fds[kToProgram].revents);
        if (transferEnding_ && sender_.pending() == 0) endTransfer();
        if (pulseEnd_ && Clock::now() >= *pulseEnd_) {
            pulseEnd_.reset();
            ComPort_RaiseDTR(port_);
            settings_.dtr = true;
            note("DTR pulsed");
        }

        const bool woken = fds[kInput].revents != 0;
        const size_t taken = pump(kMaxPerTurn);
        moreQueued = taken == kMaxPerTurn;
        if (woken) waker_.arm();
        if (taken && endAt_) endAt_ = Clock::now() + kQuietAfterAnswer;

        if (fds[kDevice].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            pump(kMaxDrainAtEnd);
            return SessionEnd::DeviceGone;
        }
        if (peerGone()) {
            pump(kMaxDrainAtEnd);
            return target_.isNetwork() ? SessionEnd::ConnectionClosed : SessionEnd::PeerClosed;
        }
        if (endAt_ && sender_.pending() > 0) endAt_ = Clock::now() + kQuietAfterAnswer;
        if (endAt_ && Clock::now() >= *endAt_) return SessionEnd::InputEnded;
        if (options_.exitAfterMs && sender_.pending() == 0 && !transfer_ &&
            Clock::now() - lastTraffic_ >= milliseconds(options_.exitAfterMs))
            return SessionEnd::Idle;
    }
    return SessionEnd::Quit;
}

void Terminal::readKeys() {
    uint8_t keys[4096];
    const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
    if (n > 0) {
        for (ssize_t i = 0; i < n && !quit_; ++i)
            key(keys[i]);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The input has ended (a pipe, or a hung-up terminal): what was
        // typed goes out, what comes back is shown, then the session ends.
        keyboardOpen_ = false;
        endAt_ = Clock::now() + milliseconds(options_.waitMs);
    }
}

void Terminal::key(uint8_t byte) {
    if (escapePending_) {
        escapePending_ = false;
        if (byte != options_.escape) return command(byte);
        if (prompt_) return promptKey(byte);
        return send(byte);
    }
    if (byte == options_.escape && (!prompt_ || hexInput_)) {
        escapePending_ = true;
        return;
    }
    if (prompt_) return promptKey(byte);
    if (transfer_) return; // the keyboard waits while a transfer runs
    send(byte);
}

void Terminal::send(uint8_t byte) {
    const size_t pending = sender_.pending();
    // Said once per stall: again only after the port has taken half of it.
    // Piped input is never dropped: the loop stops reading it instead.
    if (droppedKeys_ && pending < kMaxPendingKeys / 2) droppedKeys_ = false;
    if (keyboardIsTty_ && pending >= kMaxPendingKeys) {
        if (!droppedKeys_) note("the port is not taking what is sent: keys are dropped");
        droppedKeys_ = true;
        return;
    }
    std::string out;
    mapByte(options_.omap, byte, out);
    if (echo_)
        screen_.echoed(out.data(), out.size());
    else
        screen_.sent(out.data(), out.size());
    lastTraffic_ = Clock::now();
    sender_.keys(std::move(out));
}

void Terminal::ask(const char* label, std::function<void(const std::string&)> done) {
    // Another command's prompt ends hex input.
    if (hexInput_ && std::string_view(label) != "hex> ") hexInput_ = false;
    screen_.breakLine();
    prompt_ = Prompt{label, "", std::move(done)};
    const std::string text = std::string("comport: ") + label;
    writeAll(STDERR_FILENO, text.data(), text.size());
}

// A line typed for a command: Enter ends it, Backspace takes back, Ctrl-C
// or Escape cancels.
void Terminal::promptKey(uint8_t byte) {
    Prompt& p = *prompt_;
    if (byte == '\r' || byte == '\n') {
        writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
        Prompt done = std::move(p);
        prompt_.reset();
        return done.done(done.text);
    }
    if (byte == 0x03 || byte == 0x1B) {
        prompt_.reset();
        writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
        if (hexInput_) {
            hexInput_ = false;
            return note("hex input off");
        }
        return note("cancelled");
    }
    if ((byte == 0x7F || byte == 0x08) && !p.text.empty()) {
        p.text.pop_back();
        writeAll(STDERR_FILENO, "\b \b", 3);
        return;
    }
    if (byte < 0x20 || byte == 0x7F) return;
    p.text += static_cast<char>(byte);
    writeAll(STDERR_FILENO, reinterpret_cast<const char*>(&byte), 1);
}

// The key after the escape key, looked up in the one key table.
void Terminal::command(uint8_t byte) {
    const TermKey* k = findTermKey(byte);
    if (!k)
        return note("no such key after " + escapeName(options_.escape) + " (" +
                    escapeName(options_.escape) + " ? lists them)");
    if (transfer_ && k->action != KeyAction::Quit) return note("a transfer runs: q ends it");
    if (prompt_ && !hexInput_) return;
    switch (k->action) {
    case KeyAction::Quit:
        quit_ = true;
        break;
    case KeyAction::Break:
        ComPort_SendBreak(port_);
        note("break sent");
        break;
    case KeyAction::ToggleDtr:
        toggleDtr();
        break;
    case KeyAction::ToggleRts:
        toggleRts();
        break;
    case KeyAction::PulseDtr:
        pulseDtr();
        break;
    case KeyAction::Hangup:
        note(ComPort_QuickHangup(port_) ? "hung up: no carrier"
                                        : "hung up, but the carrier is still there");
        settings_.dtr = true;
        reassertLines(port_, settings_);
        break;
    case KeyAction::Status:
        status();
        break;
    case KeyAction::Settings:
        showSettings();
        break;
    case KeyAction::BitRateUp:
        changeBitRate(+1);
        break;
    case KeyAction::BitRateDown:
        changeBitRate(-1);
        break;
    case KeyAction::TypeBitRate:
        ask("bit rate: ", [this](const std::string& text) {
            try {
                LineSettings line = settings_.line;
                line.bitRate = parseNumber(text, "the bit rate", 1, 4'000'000);
                setLine(line, "bit rate " + std::to_string(line.bitRate));
            } catch (const UsageError& e) {
                note(e.what());
            }
        });
        break;
    case KeyAction::Flow:
        cycleFlow();
        break;
    case KeyAction::Parity: {
        LineSettings line = settings_.line;
        line.parity = (line.parity + 1) % 5;
        setLine(line, "parity " + parityName(line.parity));
        break;
    }
    case KeyAction::DataBits: {
        LineSettings line = settings_.line;
        line.dataBits = line.dataBits <= 5 ? 8 : line.dataBits - 1;
        setLine(line, std::to_string(line.dataBits) + " data bits");
        break;
    }
    case KeyAction::StopBits: {
        LineSettings line = settings_.line;
        line.stopBits = line.stopBits == 1 ? 2 : 1;
        setLine(line,
                std::to_string(line.stopBits) + " stop bit" + (line.stopBits == 1 ? "" : "s"));
        break;
    }
    case KeyAction::Echo:
        echo_ = !echo_;
        note(echo_ ? "local echo on" : "local echo off");
        break;
    case KeyAction::HexDisplay:
        screen_.breakLine();
        screen_.options().hex = !screen_.options().hex;
        note(screen_.options().hex ? "hex display on" : "hex display off");
        break;
    case KeyAction::Timestamps:
        cycleTimestamps();
        break;
    case KeyAction::Log:
        toggleLog();
        break;
    case KeyAction::HexInput:
        if (hexInput_) {
            hexInput_ = false;
            prompt_.reset();
            writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
            return note("hex input off");
        }
        hexInput_ = true;
        ask("hex> ", [this](const std::string& text) { hexInput(text); });
        break;
    case KeyAction::SendFile:
        ask("file to send: ", [this](const std::string& file) {
            if (file.empty()) return note("no file given");
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                ::access(file.c_str(), R_OK) != 0)
                return note(file + ": " +
                            (errno == ENOENT       ? std::string("no such file")
                             : S_ISDIR(st.st_mode) ? "a directory"
                                                   : std::strerror(errno)) +
                            "; nothing sent");
            startTransfer({"sz", "--", file});
        });
        break;
    case KeyAction::ReceiveFiles:
        startTransfer({"rz"});
        break;
    case KeyAction::Help:
        notes(fitLines(escapeName(options_.escape) + " then:", [this] {
            std::vector<std::string> items;
            for (const TermKey& entry : termKeys())
                items.push_back(std::string(1, entry.key) + " " + std::string(entry.brief));
            // The escape key twice sends it, as in picocom.
            items.push_back(escapeName(options_.escape) + " send " + escapeName(options_.escape));
            return items;
        }()));
        break;
    }
}

// Hex pairs (with spaces, commas or colons between them, or none) go out
// as the bytes they name.
void Terminal::hexInput(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ',' && c != ':') digits += c;
    std::string bytes;
    const bool hex = digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
                     digits.size() % 2 == 0;
    for (size_t i = 0; hex && i < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    if (!hex) {
        note("not pairs of hex digits: \"" + text + "\"; nothing sent");
    } else if (!bytes.empty()) {
        if (echo_)
            screen_.echoed(bytes.data(), bytes.size());
        else
            screen_.sent(bytes.data(), bytes.size());
        lastTraffic_ = Clock::now();
        sender_.data(std::move(bytes));
    }
    ask("hex> ", [this](const std::string& next) { hexInput(next); });
}

// A request that changes no line: refused by a driver without modem lines
// (a pseudo-terminal), whose DTR the class's calls would not move either.
bool hasModemLines(ComPort* port) {
    return setModemLines(port, 0, 0xFF);
}

void Terminal::toggleDtr() {
    if (target_.isPipe()) return note("a pipe has no DTR");
    if (!hasModemLines(port_)) return note("the driver refused to set DTR");
    if (settings_.dtr)
        ComPort_LowerDTR(port_);
    else
        ComPort_RaiseDTR(port_);
    settings_.dtr = !settings_.dtr;
    note(settings_.dtr ? "DTR on" : "DTR off");
}

// RTS is the tool's own: the class has no call that moves it.
void Terminal::toggleRts() {
    if (target_.isPipe()) return note("a pipe has no RTS");
    if (ComPort_GetRTSCTS(port_)) return note("RTS/CTS flow control drives RTS: f turns it off");
    const bool want = !settings_.rts;
    if (!setModemLines(port_, want ? RTS_ON : 0, want ? 0xFF : RTS_OFF))
        return note("the driver refused to set RTS");
    settings_.rts = want;
    note(want ? "RTS on" : "RTS off");
}

void Terminal::pulseDtr() {
    if (target_.isPipe()) return note("a pipe has no DTR");
    if (pulseEnd_) return;
    if (!hasModemLines(port_)) return note("the driver refused to set DTR");
    ComPort_LowerDTR(port_);
    settings_.dtr = false;
    pulseEnd_ = Clock::now() + milliseconds(options_.dtrPulseMs);
}

void Terminal::status() {
    const auto lines = static_cast<uint32_t>(ComPort_ModemStatus(port_));
    char holder[81] = {};
    const bool locked = ComPort_QueryExclusiveLockName(port_, holder) != 0;
    notes(fitLines(formatModemLines(lines),
                   {std::string("DTR ") + (settings_.dtr ? "on" : "off"),
                    std::string("RTS ") + (settings_.rts || settings_.rtsCts ? "on" : "off"),
                    "receiving " + std::to_string(ComPort_GetInstRecvCPS(port_)) +
                        " cps (average " + std::to_string(ComPort_GetAvgRecvCPS(port_, 0)) + ")",
                    "sending average " + std::to_string(ComPort_GetAvgSendCPS(port_, 0)) + " cps",
                    std::to_string(ComPort_BytesInOurBuffer(port_)) + " bytes queued",
                    "lock: " + (locked ? std::string(holder) : "none")}));
}

void Terminal::showSettings() {
    const ScreenOptions& s = screen_.options();
    std::vector<std::string> items;
    if (!target_.isPipe()) {
        items = {formatLine(settings_.line),
                 std::string("RTS/CTS ") + (ComPort_GetRTSCTS(port_) ? "on" : "off"),
                 std::string("XON/XOFF ") + (ComPort_GetXONXOFF(port_) ? "on" : "off"),
                 std::string("DTR ") + (settings_.dtr ? "on" : "off"),
                 std::string("RTS ") + (settings_.rts || settings_.rtsCts ? "on" : "off")};
    }
    for (const std::string& item :
         {std::string("echo ") + (echo_ ? "on" : "off"), "imap " + describeByteMap(s.imap),
          "omap " + describeByteMap(options_.omap), "emap " + describeByteMap(s.emap),
          std::string("hex ") + (s.hex ? "on" : "off"),
          "timestamps " + std::string(timestampName(s.timestamps)),
          "log " + (s.logPath.empty() ? std::string("none")
                                      : s.logPath + (screen_.logging() ? "" : " (off)")),
          "escape " + escapeName(options_.escape)})
        items.push_back(item);
    notes(fitLines(target_.describe() + ":", items));
}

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
    if (next == now) return note("bit rate stays at " + std::to_string(now));
    LineSettings line = settings_.line;
    line.bitRate = next;
    setLine(line, "bit rate " + std::to_string(next));
}

// The open port is configured again through SetComPortInfo with the same
// port number, which keeps it open; the flow control and the lines the
// tool keeps are put back after. The driver's read-back tells whether the
// line control was taken.
void Terminal::setLine(const LineSettings& line, const std::string& what) {
    if (target_.isPipe()) return note("a pipe has no line settings");
    const bool rtsCts = ComPort_GetRTSCTS(port_) != 0;
    const bool xonXoff = ComPort_GetXONXOFF(port_) != 0;
    ComPort_SetComPortInfo(port_, target_.number, line.bitRate, line.parity, line.dataBits,
                           line.stopBits, "");
    ComPort_SetRTSCTS(port_, rtsCts ? 1 : 0);
    ComPort_SetXONXOFF(port_, xonXoff ? 1 : 0);
    reassertLines(port_, settings_);
    // The next key starts from what the driver took.
    settings_.line = heldLine(port_, line);
    const std::vector<std::string> refused = refusals(line, settings_.line);
    if (!refused.empty()) return notes(refused);
    note(what);
}

void Terminal::cycleFlow() {
    if (target_.isPipe()) return note("a pipe has no flow control");
    const bool rtsCts = ComPort_GetRTSCTS(port_) != 0;
    const bool xonXoff = ComPort_GetXONXOFF(port_) != 0;
    // none -> RTS/CTS -> XON/XOFF -> none
    const bool wantRtsCts = !rtsCts && !xonXoff;
    const bool wantXonXoff = rtsCts;
    ComPort_SetRTSCTS(port_, wantRtsCts ? 1 : 0);
    ComPort_SetXONXOFF(port_, wantXonXoff ? 1 : 0);
    // Told as the port has it now.
    settings_.rtsCts = ComPort_GetRTSCTS(port_) != 0;
    settings_.xonXoff = ComPort_GetXONXOFF(port_) != 0;
    reassertLines(port_, settings_);
    if (settings_.rtsCts != wantRtsCts || settings_.xonXoff != wantXonXoff)
        return note("flow control refused; the port has RTS/CTS " +
                    std::string(settings_.rtsCts ? "on" : "off") + ", XON/XOFF " +
                    (settings_.xonXoff ? "on" : "off"));
    note(settings_.rtsCts    ? "flow control RTS/CTS"
         : settings_.xonXoff ? "flow control XON/XOFF"
                             : "no flow control");
}

void Terminal::cycleTimestamps() {
    Timestamps& t = screen_.options().timestamps;
    t = t == Timestamps::Off         ? Timestamps::TimeOfDay
        : t == Timestamps::TimeOfDay ? Timestamps::Iso8601
        : t == Timestamps::Iso8601   ? Timestamps::Delta
                                     : Timestamps::Off;
    note("timestamps " + std::string(timestampName(t)));
}

void Terminal::toggleLog() {
    if (!screen_.logOpen()) return note("no log file: --log FILE names one");
    screen_.setLogging(!screen_.logging());
    note(std::string(screen_.logging() ? "logging to " : "not logging to ") +
         screen_.options().logPath);
}

void Terminal::startTransfer(std::vector<std::string> argv) {
    const std::string name = argv[0];
    auto transfer = std::make_unique<Transfer>(argv);
    if (!transfer->started()) return note(transfer->error());
    transfer_ = std::move(transfer);
    note(name + " started; " + escapeName(options_.escape) + " q ends it");
}

void Terminal::serviceTransfer(short outEvents, short inEvents) {
    if (inEvents) transfer_->flushInput();
    if (!outEvents) return;
    std::string out;
    transferEnding_ = !transfer_->readOutput(out);
    if (!out.empty()) lastTraffic_ = Clock::now();
    sender_.data(std::move(out));
}

// Once what the program wrote last has gone out, the keyboard is back. The
// program's progress leaves the cursor mid-line: the result starts a new one.
void Terminal::endTransfer() {
    transferEnding_ = false;
    const std::string result = transfer_->finish();
    transfer_.reset();
    writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
    note("transfer " + result);
}

// A pipe whose far end has gone shows no carrier; a network port's
// connection says itself when it has ended.
bool Terminal::peerGone() const {
    if (target_.isNetwork()) return ComPort_IsOpen(port_) == 0 || connectionClosed(port_);
    return target_.isPipe() && (ComPort_ModemStatus(port_) & DCD_ON) == 0;
}

// ---- Sessions ------------------------------------------------------------------

PortTarget virtualModemTarget(const std::optional<std::string>& port) {
    PortTarget target = parsePort(port.value_or("COM1"));
    if (target.kind != PortTarget::Kind::Com || target.number == PIPE_PORT)
        throw UsageError("--virtual-modem takes a COMn name other than COM9 (the pipe port)");
    target.path = "built-in virtual modem";
    return target;
}

std::string banner(ComPort* port, const PortTarget& target, const LiveSettings& s) {
    if (target.isPipe()) return target.describe() + " open (a pipe)";
    return target.describe() + " open at " + formatLine(s.line) + ", RTS/CTS " +
           (ComPort_GetRTSCTS(port) ? "on" : "off") + ", XON/XOFF " +
           (ComPort_GetXONXOFF(port) ? "on" : "off") + (s.dtr ? "" : ", DTR off") +
           (s.rts || s.rtsCts ? "" : ", RTS off");
}

// picocom's --noreset: with HUPCL clear, the last close of the device (the
// tool's own descriptor, closed after the class's) does not drop DTR. Cleared
// at the open and again once the class has closed the port, since the class
// puts back the modes it found.
class KeepLinesOnClose {
  public:
    KeepLinesOnClose(int fd, bool on) : fd_(on ? fd : -1) { clear(); }
    ~KeepLinesOnClose() { clear(); }
    KeepLinesOnClose(const KeepLinesOnClose&) = delete;
    KeepLinesOnClose& operator=(const KeepLinesOnClose&) = delete;

  private:
    void clear() const {
        termios t{};
        if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
        t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        tcsetattr(fd_, TCSANOW, &t);
    }
    int fd_;
};

// One open of the port; the keyboard (raw or not) is the caller's.
class Session {
  public:
    Session(const PortTarget& target, const TermOptions& o, LiveSettings& settings, bool reopening)
        : watch_(target, !o.noLock), keepLines_(watch_.fd(), o.noReset) {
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
            if (o.xonXoff) ComPort_SetXONXOFF(port, 1);
            if (o.noRtsCts) ComPort_SetRTSCTS(port, 0);
            settings.rtsCts = ComPort_GetRTSCTS(port) != 0;
            settings.xonXoff = ComPort_GetXONXOFF(port) != 0;
        }
        // A driver without modem lines (a pty) keeps them as they are: said,
        // and shown as they are.
        if (!target.isPipe() && !reassertLines(port, settings)) {
            const bool dtr = !settings.dtr, rts = !settings.rts && !settings.rtsCts;
            refusals_.push_back(std::string("the driver refused to lower ") + (dtr && rts
                                                                                   ? "DTR and RTS"
                                                                               : dtr ? "DTR"
                                                                                     : "RTS"));
            settings.dtr = settings.rts = true;
        }
        ComPort_ExclusiveLock(port, "comport term");
    }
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
    KeepLinesOnClose keepLines_;        // after the class's close, before the watch's
    PortObject object_;
};

// Calls attempt, and again every `every`, until it succeeds; false when the
// user quits (the escape key, then q), the input ends or a signal comes
// first.
bool retryUntil(const TermOptions& o, milliseconds every, const std::function<bool()>& attempt) {
    bool escape = false;
    for (;;) {
        if (attempt()) return true;
        const auto next = Clock::now() + every;
        for (auto now = Clock::now(); now < next; now = Clock::now()) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd(), POLLIN, 0}};
            const auto left = std::chrono::ceil<milliseconds>(next - now);
            ::poll(fds, 2, static_cast<int>(left.count()));
            if (pendingSignal()) return false;
            if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
            uint8_t keys[256];
            const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
            for (ssize_t i = 0; i < n; ++i) {
                const TermKey* k = escape ? findTermKey(keys[i]) : nullptr;
                if (k && k->action == KeyAction::Quit) return false;
                escape = keys[i] == o.escape;
            }
        }
    }
}

// The target resolved and checked for the open.
PortTarget prepared(std::string_view port) {
    PortTarget target = parsePort(port);
    preparePort(target);
    if (target.kind == PortTarget::Kind::Com && !isSerialDevice(target))
        throw Failure(target.describe() + ": not a serial device");
    return target;
}

// The first device present that the rule matches, prepared for the open:
// nothing when none is there, a Failure when the one found cannot be opened.
std::optional<PortTarget> matchedDevice(const DeviceMatch& match) {
    const std::optional<SerialDevice> device = match.first(serialDevices(systemRoot()));
    if (!device) return std::nullopt;
    return prepared(device->node);
}

// The port the options name, or the device the match rule finds now.
PortTarget locate(const TermOptions& o) {
    if (!o.match) return prepared(*o.port);
    if (std::optional<PortTarget> found = matchedDevice(*o.match)) return *found;
    throw Failure("no device matches " + o.match->text());
}

std::string awaited(const TermOptions& o) {
    return o.match ? "a device that matches " + o.match->text() : *o.port;
}

// For a wait: the device has come (back). A matched device that is there
// but cannot be opened yet (udev has not given it its group) is said once
// for each new reason.
bool deviceBack(const TermOptions& o, PortTarget& target, std::string& refused) {
    try {
        if (!o.match) {
            target = prepared(*o.port);
            return true;
        }
        const std::optional<PortTarget> found = matchedDevice(*o.match);
        if (found) target = *found;
        return found.has_value();
    } catch (const Failure& e) {
        if (o.match && refused != e.what()) say(std::string(e.what()) + "; still waiting");
        refused = e.what();
        return false;
    }
}

// A new connection to a network port, or null while the server is not
// there (refused, or accepted and closed at once).
std::unique_ptr<Session> connectAgain(const PortTarget& target, const TermOptions& o,
                                      LiveSettings& settings) {
    try {
        auto session = std::make_unique<Session>(target, o, settings, true);
        if (!connectionClosed(session->port())) return session;
    } catch (const Failure&) {
    }
    return nullptr;
}

void sayUnlessQuiet(const TermOptions& o, const std::string& text) {
    if (!o.quiet) say(text);
}

int interactiveSessions(const TermOptions& o, PortTarget& target, LiveSettings& settings,
                        std::unique_ptr<Session> session, Screen& screen) {
    sayUnlessQuiet(o, banner(session->port(), target, settings));
    session->sayRefusals();
    RawKeyboard keyboard;
    sayUnlessQuiet(o, escapeName(o.escape) + " q quits, " + escapeName(o.escape) +
                          " ? lists the keys");
    bool first = true;
    for (;;) {
        SessionEnd end;
        {
            Terminal terminal(session->port(), target, o, settings, session->watch(), screen);
            if (first && o.initString) terminal.sendInit(*o.initString);
            first = false;
            end = terminal.interactive();
        }
        session.reset();
        screen.breakLine();
        switch (end) {
        case SessionEnd::Quit:
        case SessionEnd::InputEnded:
        case SessionEnd::Idle:
        case SessionEnd::Signal:
            return kExitOk;
        case SessionEnd::PeerClosed:
            say("the other end closed " + target.describe());
            return kExitFailure;
        case SessionEnd::DeviceGone:
            say(target.describe() + ": device gone");
            if (!o.reconnect) return kExitFailure;
            sayUnlessQuiet(o, "waiting for " + awaited(o) + " to come back (" +
                                  escapeName(o.escape) + " q quits)");
            if (std::string refused;
                !retryUntil(o, kReconnectCheck, [&] { return deviceBack(o, target, refused); }))
                return kExitOk;
            break;
        case SessionEnd::ConnectionClosed:
            say("connection closed: " + target.describe());
            if (!o.reconnect) return kExitFailure;
            sayUnlessQuiet(o, "reconnecting once a second (" + escapeName(o.escape) + " q quits)");
            if (!retryUntil(o, kReconnectEvery, [&] {
                    session = connectAgain(target, o, settings);
                    return session != nullptr;
                }))
                return kExitOk;
            break;
        }
        try {
            if (!session) session = std::make_unique<Session>(target, o, settings, true);
            sayUnlessQuiet(o, "reconnected: " + banner(session->port(), target, settings));
            session->sayRefusals();
        } catch (const Failure& e) {
            say(std::string(e.what()));
            return kExitFailure;
        }
    }
}

// --noinit: the line as the port has it, read on a handle of our own.
LineSettings lineFound(const PortTarget& target, const LineSettings& otherwise) {
    if (target.isPipe() || target.isNetwork()) return otherwise;
    const std::optional<LineSettings> found = readLineSettings(target);
    return found ? *found : otherwise;
}

// The device to open when the session starts. With --reconnect, a match
// rule that finds nothing yet waits for a device to come; false when the
// user or a signal ends the wait.
bool firstTarget(const TermOptions& o, PortTarget& target) {
    if (!o.match || !o.reconnect) {
        target = locate(o);
        return true;
    }
    if (std::optional<PortTarget> found = matchedDevice(*o.match)) {
        target = *found;
        return true;
    }
    RawKeyboard keyboard;
    sayUnlessQuiet(o, "no device matches " + o.match->text() + " yet: waiting for one (" +
                          escapeName(o.escape) + " q quits)");
    std::string refused;
    return retryUntil(o, kReconnectCheck, [&] { return deviceBack(o, target, refused); });
}

int endedBySignal(int rc) {
    if (const int sig = pendingSignal()) {
        // Closed and restored: now end as the signal asked.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return 128 + sig;
    }
    return rc;
}

} // namespace

int runTerm(Args args) {
    const TermOptions o = termOptionsWithProfiles(args);
    if (o.help) {
        std::fputs(termUsage().c_str(), stdout);
        return kExitOk;
    }
    if (!o.port && !o.match && !o.virtualModem)
        throw UsageError(o.profile ? "profile [" + *o.profile + "] names no device or match"
                                   : "PORT is missing");
    if (o.reconnect && o.virtualModem)
        throw UsageError("--reconnect is for a device; the virtual modem never goes");
    if (o.match && o.virtualModem)
        throw UsageError("--match finds a device; the virtual modem is none");
    silenceNotices();

    installSignalHandlers();
    PortTarget target;
    std::unique_ptr<VirtualModemPort> modem;
    if (o.virtualModem) {
        target = virtualModemTarget(o.port);
        modem = std::make_unique<VirtualModemPort>(target.openName, true);
    } else if (!firstTarget(o, target)) {
        return endedBySignal(kExitOk);
    }

    LiveSettings settings{o.noInit ? lineFound(target, o.line) : o.line};
    settings.dtr = o.dtr.value_or(true);
    settings.rts = o.rts.value_or(true);
    Screen screen(o.screen);
    auto session = std::make_unique<Session>(target, o, settings, false);
    int rc = kExitOk;
    if (o.send) {
        session->sayRefusals();
        Terminal terminal(session->port(), target, o, settings, session->watch(), screen);
        if (o.initString) terminal.sendInit(*o.initString);
        if (!terminal.sendAndShow(*o.send)) rc = kExitFailure;
    } else {
        rc = interactiveSessions(o, target, settings, std::move(session), screen);
    }
    session.reset();
    modem.reset();
    rc = endedBySignal(rc);
    if (!screen.logError().empty()) return kExitFailure;
    return rc;
}

} // namespace tool
