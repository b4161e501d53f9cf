// comport term: an interactive terminal on one port, in the manner of
// picocom: the keyboard goes to the port, what the port receives goes to the
// screen, and an escape key (Ctrl-A) leads the terminal's own commands.
//
// One loop waits on everything at once: the keyboard, the signals, the
// port's input and a file transfer program's pipes. The port's input is the
// descriptor the library hands out for its handle (OsQueryDescriptor), and
// the port's reader thread sleeps (OS2COMSuspend, from before the port is
// opened: see Session) while the terminal runs, so the loop's own BufferSize
// is the only read: the descriptor shows exactly
// what is left to take, an idle session does not wake, and no read of another
// thread can take bytes the loop would not hear of. When the descriptor
// reports a hang-up, or input that turns out to be none, the library says
// whether the device has gone (OsQueryDeviceGone). Each turn takes at most
// kMaxPerTurn received bytes before it looks at the keys and signals again,
// so no flood holds off Ctrl-A q. Sending is done by a thread of its own
// (term/sender.h), so a held send never stops the loop.
#include "term/terminal.h"

#include "io/console.h"
#include "term/keys.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <comport_caret.h>
#include <comport_os.h>
#include <poll.h>
#include <utility>

namespace tool {

namespace {

constexpr auto kQuietAfterAnswer = milliseconds(300);
constexpr int kIdlePollMs = 10;
constexpr size_t kMaxPerTurn = 64 << 10; // received bytes a turn takes before keys and signals
constexpr size_t kMaxDrainAtEnd = 1 << 20;
constexpr size_t kMaxPendingKeys = 1 << 20;
constexpr size_t kMaxPendingData = 256 << 10;
// --timeout counts from the start of the run, over reconnects.
const Clock::time_point kRunStart = Clock::now();

// The bytes SendString sends for a text with caret escapes, for --log-sent:
// the class's own parser, so the log cannot differ from the wire.
std::string caretBytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const ComPortCaretUnit u = ComPortCaretUnitAt(text.data(), text.size(), i);
        i += u.consumed;
        if (u.kind == COMPORT_CARET_SEND) out += static_cast<char>(u.byte);
    }
    return out;
}

} // namespace

Terminal::Terminal(ComPort* port, const PortTarget& target, const TermOptions& options,
                   LiveSettings& settings, Screen& screen)
    : port_(port), target_(target), options_(options), settings_(settings), screen_(screen),
      sender_(port, options.delayMs, options.lineDelayMs), echo_(options.echo),
      expect_(options.expect) {
    if (options.timeoutMs)
        deadline_ = kRunStart + milliseconds(options.timeoutMs);
    else if (!expect_.empty())
        deadline_ = Clock::now() + milliseconds(options.waitMs);
    // Standard output that blocks gives way to the exit keys and the signals.
    screen_.whileBlocked([this] { return keysEndSession(); },
                         [this] { return keyboardOpen_ && keyboardIsTty_ ? STDIN_FILENO : -1; });
}

// Asked while standard output blocks: the keys that came are kept for the
// loop, and true when they hold the escape key and an exit key, or a
// signal came.
bool Terminal::keysEndSession() {
    if (pendingSignal()) return true;
    char keys[256];
    const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
    if (n > 0) heldKeys_.append(keys, static_cast<size_t>(n));
    if (n == 0) keyboardOpen_ = false;
    for (size_t i = 0; i + 1 < heldKeys_.size(); ++i)
        if (static_cast<uint8_t>(heldKeys_[i]) == options_.escape &&
            endsSession(findTermKey(static_cast<uint8_t>(heldKeys_[i + 1])))) {
            quit_ = true;
            leavePortAsIs_ =
                findTermKey(static_cast<uint8_t>(heldKeys_[i + 1]))->action == KeyAction::QuitAsIs;
            return true;
        }
    return false;
}

// The ends a script asks for: every --expect matched, the bound reached,
// standard output gone.
std::optional<SessionEnd> Terminal::scriptEnd() {
    if (screen_.outputFailed()) return quit_ ? SessionEnd::Quit : SessionEnd::OutputClosed;
    if (!expect_.empty() && expect_.done()) return SessionEnd::Matched;
    if (deadline_ && Clock::now() >= *deadline_) return SessionEnd::TimedOut;
    return std::nullopt;
}

std::string Terminal::shortfall() const {
    if (!expect_.empty() && !expect_.done())
        return "no match for \"" + expect_.waitingFor() + "\" within " +
               std::to_string(options_.timeoutMs ? options_.timeoutMs : options_.waitMs) + " ms";
    return "--timeout: " + std::to_string(options_.timeoutMs) + " ms passed";
}

void Terminal::shutDown() {
    if (closed_) return;
    closed_ = true;
    transfer_.reset();
    sender_.stop();
    ComPort_ClosePort(port_);
    sender_.join();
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
        // The queue is empty: what comes next shows on the descriptor.
        if (got == queued) break;
    }
    if (taken) lastTraffic_ = Clock::now();
    return taken;
}

void Terminal::deliver(const char* data, size_t size) {
    if (transfer_) return transfer_->feed(data, size);
    screen_.received(data, size);
    if (!expect_.empty()) expect_.feed(data, size);
}

// Sleeps until the port's input, a signal or the time-out; the port's events
// in inputEvents. A port without a descriptor (the in-process virtual device)
// is looked at every kIdlePollMs.
int Terminal::waitForInput(int timeoutMs, short* inputEvents) {
    const int input = OsQueryDescriptor(static_cast<HFILE>(ComPort_QueryCOMHandle(port_)));
    if (input < 0 && (timeoutMs < 0 || timeoutMs > kIdlePollMs)) timeoutMs = kIdlePollMs;
    pollfd p[2] = {{signalFd(), POLLIN, 0}, {input, POLLIN, 0}};
    const int n = ::poll(p, 2, timeoutMs);
    *inputEvents = p[1].revents;
    return n;
}

// The end of a session whose device has gone: asked of the library when the
// descriptor says hang-up, or input that gave nothing.
std::optional<SessionEnd> Terminal::endIfGone(short inputEvents, size_t taken) {
    const bool hungUp = inputEvents & (POLLHUP | POLLERR | POLLNVAL);
    if (!hungUp && (taken || !(inputEvents & POLLIN))) return std::nullopt;
    if (!deviceGone()) return std::nullopt;
    pump(kMaxDrainAtEnd);
    if (target_.isNetwork()) return SessionEnd::ConnectionClosed;
    return target_.isPipe() ? SessionEnd::PeerClosed : SessionEnd::DeviceGone;
}

// The answer to --send: until it has been quiet for a moment after it
// came, or until every --expect has matched; never past --wait (or
// --timeout), however the device goes on talking.
bool Terminal::collectAnswer(milliseconds firstWait) {
    const auto bound = deadline_.value_or(Clock::now() + firstWait);
    auto deadline = bound;
    bool any = false;
    short events = 0;
    while (!pendingSignal() && !quit_) {
        const size_t taken = pump(kMaxPerTurn);
        if (taken) {
            any = true;
            if (expect_.empty()) deadline = std::min(bound, Clock::now() + kQuietAfterAnswer);
        }
        if (screen_.outputFailed() || (!expect_.empty() && expect_.done())) break;
        if (endIfGone(events, taken)) break;
        if (taken == kMaxPerTurn) continue;
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        waitForInput(static_cast<int>(left), &events);
    }
    return any;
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
    const bool any = collectAnswer(milliseconds(options_.waitMs));
    if (screen_.outputFailed() || pendingSignal()) return false;
    if (!expect_.empty()) {
        if (!expect_.done()) say(shortfall());
        return expect_.done();
    }
    if (!any)
        say("no answer from " + target_.describe() + " within " + std::to_string(options_.waitMs) +
            " ms");
    return any;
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
    earliest(deadline_);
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
    enum { kKeys, kSignal, kInput, kFromProgram, kToProgram, kCount };
    bool moreQueued = false;
    while (!quit_) {
        if (pendingSignal()) return SessionEnd::Signal;
        if (!heldKeys_.empty()) readKeys();
        if (quit_) break;
        const int input = OsQueryDescriptor(static_cast<HFILE>(ComPort_QueryCOMHandle(port_)));
        std::array<pollfd, kCount> fds{};
        fds[kKeys] = {keyboardWanted() ? STDIN_FILENO : -1, POLLIN, 0};
        fds[kSignal] = {signalFd(), POLLIN, 0};
        fds[kInput] = {input, POLLIN, 0};
        const bool holdProgram = sender_.pending() > kMaxPendingData;
        fds[kFromProgram] = {transfer_ && !holdProgram ? transfer_->output() : -1, POLLIN, 0};
        fds[kToProgram] = {transfer_ && transfer_->inputPending() ? transfer_->input() : -1,
                           POLLOUT, 0};
        int timeoutMs = pollTimeoutMs(moreQueued);
        if (input < 0 && (timeoutMs < 0 || timeoutMs > kIdlePollMs)) timeoutMs = kIdlePollMs;
        const int n = ::poll(fds.data(), fds.size(), timeoutMs);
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

        // Input is taken when the descriptor shows it, and on the turn after
        // a full one; a port without a descriptor is looked at every turn.
        const short inputEvents = n > 0 ? fds[kInput].revents : 0;
        const bool look =
            moreQueued || inputEvents || input < 0 || ComPort_BytesInOurBuffer(port_) > 0;
        const size_t taken = look ? pump(kMaxPerTurn) : 0;
        moreQueued = taken == kMaxPerTurn;
        if (const std::optional<SessionEnd> end = scriptEnd()) return *end;
        if (const std::optional<SessionEnd> end = endIfGone(inputEvents, taken)) return *end;
        if (endAt_) {
            // Piped input has ended: once it has gone out, --wait for the
            // answer, a moment of quiet after it, and never more than --wait.
            answered_ = answered_ || taken > 0;
            const auto now = Clock::now();
            if (sender_.pending() > 0) {
                endAt_ = now + (answered_ ? kQuietAfterAnswer : milliseconds(options_.waitMs));
            } else {
                if (!endCap_) endCap_ = now + milliseconds(options_.waitMs);
                if (taken) endAt_ = now + kQuietAfterAnswer;
                endAt_ = std::min(*endAt_, *endCap_);
            }
            if (expect_.empty() && now >= *endAt_) return SessionEnd::InputEnded;
        }
        if (options_.exitAfterMs && sender_.pending() == 0 && !transfer_ &&
            Clock::now() - lastTraffic_ >= milliseconds(options_.exitAfterMs))
            return SessionEnd::Idle;
    }
    return SessionEnd::Quit;
}

void Terminal::readKeys() {
    uint8_t keys[4096];
    ssize_t n = 0;
    if (!heldKeys_.empty()) { // read while standard output was blocked
        n = static_cast<ssize_t>(std::min(heldKeys_.size(), sizeof keys));
        std::copy_n(heldKeys_.begin(), n, keys);
        heldKeys_.erase(0, static_cast<size_t>(n));
    } else {
        n = ::read(STDIN_FILENO, keys, sizeof keys);
    }
    if (n > 0) {
        for (ssize_t i = 0; i < n && !quit_; ++i)
            key(keys[i]);
        sendTyped();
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
        if (byte != options_.escape) {
            sendTyped(); // the keys before a command go out before it acts
            return command(byte);
        }
        if (prompt_) return promptKey(byte);
        return send(byte);
    }
    if (byte == options_.escape && (!prompt_ || hexInput_)) {
        escapePending_ = true;
        return;
    }
    if (prompt_) return promptKey(byte);
    if (transfer_) {
        // The keyboard waits while a transfer runs; Ctrl-C cancels it.
        if (byte == 0x03) cancelTransfer();
        return;
    }
    send(byte);
}

// Keys are gathered over one read of the keyboard and handed to the sender
// together (sendTyped), so a paste goes out in few writes.
void Terminal::send(uint8_t byte) {
    const size_t pending = sender_.pending() + typed_.size();
    // Said once per stall: again only after the port has taken half of it.
    // Piped input is never dropped: the loop stops reading it instead.
    if (droppedKeys_ && pending < kMaxPendingKeys / 2) droppedKeys_ = false;
    if (keyboardIsTty_ && pending >= kMaxPendingKeys) {
        if (!droppedKeys_) note("the port is not taking what is sent: keys are dropped");
        droppedKeys_ = true;
        return;
    }
    mapByte(options_.omap, byte, typed_);
}

void Terminal::sendTyped() {
    if (typed_.empty()) return;
    if (echo_)
        screen_.echoed(typed_.data(), typed_.size());
    else
        screen_.sent(typed_.data(), typed_.size());
    lastTraffic_ = Clock::now();
    sender_.keys(std::exchange(typed_, {}));
}

// The library's one answer: a tty hung up or unplugged, a pipe's peer or a
// port server gone; a port the class has closed counts as gone too.
bool Terminal::deviceGone() const {
    BOOL32 gone = 0;
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port_));
    return OsQueryDeviceGone(handle, &gone) == ERROR_INVALID_HANDLE || gone;
}

} // namespace tool
