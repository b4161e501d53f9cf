#include "term/find_device.h"

#include "command_line.h"
#include "io/console.h"
#include "list/device_match.h"
#include "list/serial_devices.h"
#include "term/keys.h"
#include "term/messages.h"
#include "term/reconnect.h"

#include <optional>

namespace tool {

namespace {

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

} // namespace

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
                          escapeName(o.escape) + " x exits)");
    std::string refused;
    return retryUntil(o, kReconnectCheck, [&] { return deviceBack(o, target, refused); });
}

} // namespace tool
