// The one table of the terminal's keys, the ones typed after the escape key.
// The key switch, the "?" list, the usage text and the documentation's lists
// come from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tool {

enum class KeyAction {
    Quit,
    Break,
    ToggleDtr,
    ToggleRts,
    PulseDtr,
    Hangup,
    Status,
    Settings,
    BitRateUp,
    BitRateDown,
    TypeBitRate,
    Flow,
    Parity,
    DataBits,
    StopBits,
    Echo,
    HexDisplay,
    Timestamps,
    Log,
    HexInput,
    SendFile,
    ReceiveFiles,
    Help,
};

struct TermKey {
    char key;
    KeyAction action;
    std::string_view brief; // for "?": a few words
    std::string_view help;  // for the usage text and the docs
};

std::span<const TermKey> termKeys();
// The entry for the key after the escape key (Ctrl with a letter is the
// letter), or null.
const TermKey* findTermKey(uint8_t key);
// "q quit, x quit, b break, ..." within lines of at most width columns.
std::string keyList(std::string_view lead, size_t width);

} // namespace tool
