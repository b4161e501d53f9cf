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
    Exit,     // the port's settings put back
    QuitAsIs, // the port left as it is (picocom's quit)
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
    Flush,
    ClearScreen,
    Help,
};

struct TermKey {
    char key;
    KeyAction action;
    std::string_view brief; // for "?": a few words
    std::string_view help;  // for the usage text and the docs
};

std::span<const TermKey> termKeys();
// The entry for the key after the escape key, or null. A control character
// is the key of its letter (Ctrl-X is x, Ctrl-\ is \), and a capital letter
// its small one.
const TermKey* findTermKey(uint8_t key);
// True for the keys that end the session.
inline bool endsSession(const TermKey* k) {
    return k && (k->action == KeyAction::Exit || k->action == KeyAction::QuitAsIs);
}

} // namespace tool
