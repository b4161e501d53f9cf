// The sessions of an interactive run, one after the other when the device
// goes and comes back or a network port reconnects.
#pragma once

#include "io/screen.h"
#include "port/target.h"
#include "term/live_settings.h"
#include "term/options.h"
#include "term/session.h"
#include "term/terminal.h"

#include <functional>
#include <memory>

namespace tool {

inline constexpr auto kReconnectCheck = milliseconds(200);

// Calls attempt, and again every `every`, until it succeeds; false when the
// user quits (the escape key, then q), the input ends or a signal comes
// first.
bool retryUntil(const TermOptions& o, milliseconds every, const std::function<bool()>& attempt);

// Runs the terminal on session, and on the next one each time the device
// comes back (--reconnect), until the user, the input or a signal ends it;
// the exit status.
int interactiveSessions(const TermOptions& o, PortTarget& target, LiveSettings& settings,
                        std::unique_ptr<Session> session, Screen& screen);

} // namespace tool
