// comport term: the options read, the device found, the sessions run.
#include "command_line.h"
#include "commands.h"
#include "io/console.h"
#include "io/screen.h"
#include "port/line_state.h"
#include "port/open.h"
#include "port/target.h"
#include "port/virtual_modem_port.h"
#include "term/find_device.h"
#include "term/live_settings.h"
#include "term/options.h"
#include "term/profiles.h"
#include "term/reconnect.h"
#include "term/session.h"
#include "term/terminal.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

namespace tool {

namespace {

// With no port given, COM1 stands in. runTerm() makes the modem under the openName parsed here, so
// the session that opens this target finds it.
PortTarget virtualModemTarget(const std::optional<std::string>& port) {
    PortTarget target = parsePort(port.value_or("COM1"));
    if (target.kind != PortTarget::Kind::Com || target.number == PIPE_PORT)
        throw UsageError("--virtual-modem takes a COMn name other than COM9 (the pipe port)");
    target.path = "built-in virtual modem";
    return target;
}

// --noinit: the line as the port has it, read on a handle of our own.
LineSettings lineFound(const PortTarget& target, const LineSettings& otherwise) {
    // Only a local device is read; a pipe or network port keeps the settings asked for.
    if (target.isPipe() || target.isNetwork()) return otherwise;
    return asSettings(readLineState(target), otherwise);
}

// Raising the signal with its default action lets the parent process see a death by signal rather
// than a plain exit. The return after it is reached only if the raise does not end the process:
// SIGTERM, 15, then gives 143. With no signal pending, rc passes through.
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

// Both ways of running end in the same teardown, and endedBySignal() comes after it because a
// raised signal may end the process without running destructors.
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
    // The log is checked (and made) before anything is opened: a refused
    // one touches no device.
    Screen screen(o.screen);

    installSignalHandlers();
    PortTarget target;
    std::unique_ptr<VirtualModem> modem;
    if (o.virtualModem) {
        target = virtualModemTarget(o.port);
        // Made before the session opens the target and, below, destroyed after the session has
        // closed it.
        modem = std::make_unique<VirtualModem>(target.openName, VirtualModem::On::Device, true);
    } else if (!firstTarget(o, target)) {
        return endedBySignal(kExitOk);
    }

    LiveSettings settings{o.noInit ? lineFound(target, o.line) : o.line};
    settings.dtr = o.dtr.value_or(true);
    settings.rts = o.rts.value_or(true);
    auto session = std::make_unique<Session>(target, o, settings, false);
    int rc = kExitOk;
    if (o.send) {
        session->sayRefusals();
        // This scope ends before session.reset(), so the terminal's destructor stops the sender
        // and closes the port while the port object still exists.
        Terminal terminal(session->port(), target, o, settings, screen);
        if (o.initString) terminal.sendInit(*o.initString);
        if (!terminal.sendAndShow(*o.send)) rc = kExitFailure;
        if (screen.outputFailed() && !pendingSignal()) say("standard output closed: session ended");
    } else {
        rc = interactiveSessions(o, target, settings, std::move(session), screen);
    }
    session.reset();
    modem.reset();
    rc = endedBySignal(rc);
    // A log that failed turns even a successful run into a failure.
    if (!screen.logError().empty()) return kExitFailure;
    return rc;
}

} // namespace tool
