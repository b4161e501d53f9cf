/*
 * Turns the text of a match rule into a list of conditions and tests serial devices against it.
 * Parsing either yields at least one condition or throws a UsageError, and matching then requires
 * every condition to hold. Picking a device also checks that its node exists at that moment.
 */
#include "list/device_match.h"

#include "command_line.h"

#include <fnmatch.h>
#include <sys/stat.h>

namespace tool {

namespace {

bool isHex4(std::string_view text) {
    return text.size() == 4 && text.find_first_not_of("0123456789abcdefABCDEF") == text.npos;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view text) {
    const size_t from = text.find_first_not_of(" \t");
    if (from == text.npos) return {};
    // Both positions are inclusive, hence the + 1: for "  a b " they are 2 and 4, which gives the
    // 3 characters "a b".
    return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

[[noreturn]] void refuse(std::string_view text, const std::string& why) {
    throw UsageError("--match \"" + std::string(text) + "\": " + why);
}

// stat follows symbolic links, so a link to a character device passes, while a regular file in the
// node's place does not.
bool nodePresent(const SerialDevice& device) {
    struct stat st {};
    return ::stat(device.node.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

} // namespace

DeviceMatch DeviceMatch::parse(std::string_view text) {
    DeviceMatch match;
    match.text_ = std::string(trim(text));
    if (match.text_.empty())
        refuse(text, "a rule is VID:PID, serial:TEXT, driver:NAME or by-id:GLOB");
    // A view into match.text_, which therefore must not change while the loop runs.
    std::string_view rest = match.text_;
    for (;;) {
        // The split comes before anything else, so a value cannot contain a comma. After a
        // trailing comma, as in "driver:x,", one more empty part is read and refused.
        const size_t comma = rest.find(',');
        const std::string_view part = trim(rest.substr(0, comma));
        static const struct {
            std::string_view prefix;
            Kind kind;
        } kPrefixes[] = {
            {"serial:", Kind::Serial}, {"driver:", Kind::Driver}, {"by-id:", Kind::ById}};
        if (part.empty()) refuse(text, "an empty condition (a comma too many?)");
        bool known = false;
        for (const auto& p : kPrefixes) {
            if (part.substr(0, p.prefix.size()) != p.prefix) continue;
            const std::string_view value = part.substr(p.prefix.size());
            if (value.empty())
                refuse(text, std::string(p.prefix) + " wants a value after the colon");
            match.conditions_.push_back({p.kind, std::string(value)});
            known = true;
        }
        // No prefix fitted, so only VID:PID is left. "0403:6001" splits at 4 into two groups of
        // four; "0403:6001:1" is refused because "6001:1" is not four digits.
        if (!known) {
            const size_t colon = part.find(':');
            if (colon == part.npos || !isHex4(part.substr(0, colon)) ||
                !isHex4(part.substr(colon + 1)))
                refuse(text, "\"" + std::string(part) +
                                 "\" is not VID:PID (four hex digits each, as 0403:6001), "
                                 "serial:TEXT, driver:NAME or by-id:GLOB");
            // Stored in lower case because meets lowers the device's IDs before comparing. Serial,
            // driver and by-id values keep their case.
            match.conditions_.push_back({Kind::UsbId, lowerCase(part)});
        }
        if (comma == rest.npos) break;
        rest = rest.substr(comma + 1);
    }
    return match;
}

bool DeviceMatch::meets(const Condition& c, const SerialDevice& d) const {
    switch (c.kind) {
    case Kind::UsbId:
        return d.vid && d.pid && lowerCase(*d.vid + ":" + *d.pid) == c.value;
    case Kind::Serial:
        return d.serial && *d.serial == c.value;
    case Kind::Driver:
        return d.driver == c.value;
    case Kind::ById:
        for (const std::string& link : d.byId) {
            const bool wholePath = c.value.find('/') != std::string::npos;
            // For a link without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole
            // text is used.
            const std::string subject = wholePath ? link : link.substr(link.rfind('/') + 1);
            if (::fnmatch(c.value.c_str(), subject.c_str(), 0) == 0) return true;
        }
        return false;
    }
    return false;
}

bool DeviceMatch::matches(const SerialDevice& device) const {
    // An empty condition list would match every device; parse never returns one.
    for (const Condition& c : conditions_)
        if (!meets(c, device)) return false;
    return true;
}

std::optional<SerialDevice> DeviceMatch::first(const std::vector<SerialDevice>& devices) const {
    // The node is checked last, so only devices that meet the rule cost a stat, and a match whose
    // node has gone is passed over for the next.
    for (const SerialDevice& d : devices)
        if (matches(d) && nodePresent(d)) return d;
    return std::nullopt;
}

} // namespace tool
