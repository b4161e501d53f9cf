// The device a session opens: the PORT named, or the one a match rule
// finds.
#pragma once

#include "port/target.h"
#include "term/options.h"

#include <string>

namespace tool {

// What a wait is for, in words: the PORT, or a device the rule matches.
std::string awaited(const TermOptions& o);

// For a wait: the device has come (back). A matched device that is there
// but cannot be opened yet (udev has not given it its group) is said once
// for each new reason.
bool deviceBack(const TermOptions& o, PortTarget& target, std::string& refused);

// The device to open when the session starts. With --reconnect, a match
// rule that finds nothing yet waits for a device to come; false when the
// user or a signal ends the wait.
bool firstTarget(const TermOptions& o, PortTarget& target);

} // namespace tool
