/*
 * Runs the interactive terminal as a series of sessions on one target. interactiveSessions turns
 * the way each session ends into an exit status or, with o.reconnect set, into a wait in
 * retryUntil, which watches the keyboard and signals between attempts. Session and Terminal are
 * made anew for each round, while target, settings and screen belong to the caller and carry over.
 */
#include "term/reconnect.h"

#include "command_line.h"
#include "io/console.h"
#include "port/network.h"
#include "term/find_device.h"
#include "term/keys.h"
#include "term/messages.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace tool {

namespace {

constexpr auto kReconnectEvery = std::chrono::seconds(1); // a network port

// A new connection to a network port, or null while the server is not
// there (refused, or accepted and closed at once).
std::unique_ptr<Session> connectAgain(const PortTarget& target, const TermOptions& o,
                                      LiveSettings& settings) {
    try {
        auto session = std::make_unique<Session>(target, o, settings, true);
        // A connection closed at once counts as a failed attempt, so the caller waits out the
        // interval instead of starting a terminal that would end immediately.
        if (!connectionClosed(session->port())) return session;
    } catch (const Failure&) {
    }
    return nullptr;
}

} // namespace

// Calls attempt, and again every `every`, until it succeeds; false when the
// user quits (the escape key, then q), the input ends or a signal comes
// first.
bool retryUntil(const TermOptions& o, milliseconds every, const std::function<bool()>& attempt) {
    // Kept outside both loops, so the escape key and the key after it may arrive in separate
    // reads, even with an attempt between them.
    bool escape = false;
    for (;;) {
        if (attempt()) return true;
        // Counted from the end of the attempt, so a slow attempt does not shorten the wait.
        const auto next = Clock::now() + every;
        for (auto now = Clock::now(); now < next; now = Clock::now()) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd(), POLLIN, 0}};
            // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and spin
            // until next.
            const auto left = std::chrono::ceil<milliseconds>(next - now);
            ::poll(fds, 2, static_cast<int>(left.count()));
            if (pendingSignal()) return false;
            // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and ends
            // the wait.
            if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
            uint8_t keys[256];
            const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
            for (ssize_t i = 0; i < n; ++i) {
                const TermKey* k = escape ? findTermKey(keys[i]) : nullptr;
                if (endsSession(k)) return false;
                // A key other than the escape key clears the state, so the escape key, a, q does
                // not quit.
                escape = keys[i] == o.escape;
            }
        }
    }
}

int interactiveSessions(const TermOptions& o, PortTarget& target, LiveSettings& settings,
                        std::unique_ptr<Session> session, Screen& screen) {
    sayUnlessQuiet(o, banner(session->port(), target, settings));
    session->sayRefusals();
    RawKeyboard keyboard;
    // The hint is for someone at a keyboard, not for a script's input.
    if (::isatty(STDIN_FILENO))
        sayUnlessQuiet(o, escapeName(o.escape) + " x exits, " + escapeName(o.escape) +
                              " h lists the keys");
    bool first = true;
    for (;;) {
        SessionEnd end;
        std::string shortfall;
        {
            // The block destroys the terminal before session.reset() destroys the port it uses;
            // end and shortfall outlive it.
            Terminal terminal(session->port(), target, o, settings, screen);
            if (first && o.initString) terminal.sendInit(*o.initString);
            first = false;
            end = terminal.interactive();
            if (terminal.leavePortAsIs()) session->leaveAsIs(); // before the close
            if (end == SessionEnd::TimedOut) shortfall = terminal.shortfall();
        }
        session.reset();
        screen.breakLine();
        switch (end) {
        case SessionEnd::Quit:
        case SessionEnd::InputEnded:
        case SessionEnd::Idle:
        case SessionEnd::Signal:
        case SessionEnd::Matched:
            return kExitOk;
        case SessionEnd::TimedOut:
            say(shortfall);
            return kExitFailure;
        case SessionEnd::OutputClosed:
            say("standard output closed: session ended");
            return kExitFailure;
        case SessionEnd::PeerClosed:
            say("the other end closed " + target.describe());
            return kExitFailure;
        case SessionEnd::DeviceGone:
            say(target.describe() + ": device gone");
            if (!o.reconnect) return kExitFailure;
            sayUnlessQuiet(o, "waiting for " + awaited(o) + " to come back (" +
                                  escapeName(o.escape) + " x exits)");
            // A false return means the user or a signal ended the wait, hence kExitOk.
            if (std::string refused;
                !retryUntil(o, kReconnectCheck, [&] { return deviceBack(o, target, refused); }))
                return kExitOk;
            break;
        case SessionEnd::ConnectionClosed:
            say("connection closed: " + target.describe());
            if (!o.reconnect) return kExitFailure;
            sayUnlessQuiet(o, "reconnecting once a second (" + escapeName(o.escape) + " x exits)");
            if (!retryUntil(o, kReconnectEvery, [&] {
                    session = connectAgain(target, o, settings);
                    return session != nullptr;
                }))
                return kExitOk;
            break;
        }
        try {
            // Null only after DeviceGone; connectAgain has already filled session for a network
            // port. A Failure here ends the run rather than trying again.
            if (!session) session = std::make_unique<Session>(target, o, settings, true);
            sayUnlessQuiet(o, "reconnected: " + banner(session->port(), target, settings));
            session->sayRefusals();
        } catch (const Failure& e) {
            say(std::string(e.what()));
            return kExitFailure;
        }
    }
}

} // namespace tool
