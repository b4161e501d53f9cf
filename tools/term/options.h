// The settings of comport term and the one table of its options: the
// command line, the usage text and the documentation's lists all come from
// it. Options may also be applied one at a time by name, for settings that
// come from elsewhere than the command line (a profile file).
#pragma once

#include "commands.h"
#include "io/screen.h"
#include "list/device_match.h"
#include "port/line_state.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

inline ScreenOptions withPicocomEcho() {
    ScreenOptions s;
    s.emap = picocomEchoMap();
    return s;
}

struct TermOptions {
    std::optional<std::string> port;
    std::optional<DeviceMatch> match;   // in place of a port
    std::optional<std::string> profile; // @name on the command line
    LineSettings line;
    bool xonXoff = false;
    bool noRtsCts = false;
    bool noLock = false;
    bool reconnect = false;
    bool echo = false;
    ByteMap omap;
    ScreenOptions screen = withPicocomEcho(); // its emap: applied to what local echo shows
    uint8_t escape = 0x01;                    // Ctrl-A
    uint32_t delayMs = 0;
    uint32_t lineDelayMs = 0; // after each line end sent
    std::optional<std::string> send;
    uint32_t waitMs = 2000;
    std::optional<std::string> initString; // sent (caret escapes) right after the open
    uint32_t exitAfterMs = 0;              // 0: never; else end after this long with no traffic
    uint32_t timeoutMs = 0;                // 0: none; else the whole run ends after this long
    std::vector<std::string> expect;       // --expect, in order
    bool quiet = false;
    std::optional<bool> dtr; // the line state right after the open; unset: as the class leaves it
    std::optional<bool> rts;
    bool noReset = false; // leave HUPCL clear: closing does not drop DTR
    bool noInit = false;  // open with the line settings found
    uint32_t dtrPulseMs = 100;
    std::string sendCmd = "sz -vv";    // the s key's program, and its arguments; empty: none
    std::string receiveCmd = "rz -vv"; // the r key's
    bool virtualModem = false;
    bool help = false;
};

// One option. Flags are applied with "on" or "off"; the others with their
// value text. apply throws UsageError with the whole message.
struct TermOption {
    char shortName;           // picocom's letter; 0: none
    std::string_view name;    // the long name, without "--"
    std::string_view aliases; // other tools' long names for it, space-separated
    std::string_view value;   // what the value is called in the help; empty: a flag
    std::string_view help;
    void (*apply)(TermOptions& options, std::string_view value);

    bool isFlag() const { return value.empty(); }
};

std::span<const TermOption> termOptions();

// The option of that long name or alias (no dashes), or null.
const TermOption* findTermOption(std::string_view name);

// Applies one option given by its long name or an alias. A flag takes
// on/off, yes/no, true/false, 1/0 (empty is on). Returns an error text, or
// an empty string once applied.
std::string applyTermOption(TermOptions& options, std::string_view name, std::string_view value);

// The whole command line of comport term (UsageError on a bad one).
TermOptions parseTermOptions(Args args);
// The same, read over options that came from elsewhere (a profile): what
// the command line sets replaces them, a PORT replaces a match rule and a
// match rule a PORT.
void parseTermOptions(Args args, TermOptions& onto);

// The usage text, options drawn from the table and keys from the key table.
std::string termUsage();

std::string escapeName(uint8_t escape); // "Ctrl-A"
std::string parityName(int32_t parity); // "none", "even", "odd", "mark", "space"

} // namespace tool
