#include "term/keys.h"

namespace tool {

namespace {

// picocom's letters where picocom has the command (its Ctrl-A Ctrl-<letter>).
constexpr TermKey kKeys[] = {
    {'q', KeyAction::Quit, "quit", "quit; the port is closed and its settings put back"},
    {'x', KeyAction::Quit, "quit", "quit, as q"},
    {'b', KeyAction::Break, "break", "send a break (250 ms)"},
    {'d', KeyAction::ToggleDtr, "DTR", "drop or raise DTR"},
    {'g', KeyAction::ToggleRts, "RTS", "drop or raise RTS (not while RTS/CTS flow control is on)"},
    {'p', KeyAction::PulseDtr, "pulse DTR",
     "drop DTR for --dtr-pulse MS (default 100), then raise it"},
    {'h', KeyAction::Hangup, "hang up", "hang up (QuickHangup)"},
    {'s', KeyAction::Status, "status",
     "a status line: modem lines, DTR, RTS, rates, queue, lock holder"},
    {'v', KeyAction::Settings, "settings", "show the settings"},
    {'u', KeyAction::BitRateUp, "rate up", "bit rate up to the next standard rate"},
    {'n', KeyAction::BitRateDown, "rate down", "bit rate down to the next standard rate"},
    {'t', KeyAction::TypeBitRate, "type a rate",
     "type a bit rate; Enter sets it, Escape or Ctrl-C cancels"},
    {'f', KeyAction::Flow, "flow", "flow control, in turn: none, RTS/CTS, XON/XOFF"},
    {'y', KeyAction::Parity, "parity", "parity, in turn: none, even, odd, mark, space"},
    {'i', KeyAction::DataBits, "data bits", "data bits, in turn: 8, 7, 6, 5"},
    {'j', KeyAction::StopBits, "stop bits", "stop bits: 1 or 2"},
    {'c', KeyAction::Echo, "echo", "local echo on or off"},
    {'e', KeyAction::HexDisplay, "hex", "show received bytes as hex, or as text again"},
    {'k', KeyAction::Timestamps, "timestamps",
     "time stamps, in turn: off, time of day, ISO 8601, delta"},
    {'l', KeyAction::Log, "log", "logging to the --log file on or off (appended to)"},
    {'w', KeyAction::HexInput, "hex input",
     "hex input: type hex pairs, Enter sends them; again to end"},
    {'z', KeyAction::SendFile, "send (sz)",
     "send a file: type its name; lrzsz's sz runs on the port"},
    {'r', KeyAction::ReceiveFiles, "receive (rz)",
     "receive files with lrzsz's rz (into the current directory)"},
    {'?', KeyAction::Help, "keys", "list the keys"},
};

} // namespace

std::span<const TermKey> termKeys() {
    return kKeys;
}

const TermKey* findTermKey(uint8_t key) {
    if (key >= 1 && key <= 26) key = static_cast<uint8_t>(key - 1 + 'a');
    for (const TermKey& k : kKeys)
        if (static_cast<uint8_t>(k.key) == key) return &k;
    return nullptr;
}

std::string keyList(std::string_view lead, size_t width) {
    std::string out(lead);
    size_t column = out.size();
    for (const TermKey& k : kKeys) {
        std::string item = std::string(1, k.key) + " " + std::string(k.brief);
        if (&k != &kKeys[std::size(kKeys) - 1]) item += ",";
        if (column + 1 + item.size() > width) {
            out += "\n ";
            column = 1;
        }
        out += " " + item;
        column += 1 + item.size();
    }
    return out;
}

} // namespace tool
