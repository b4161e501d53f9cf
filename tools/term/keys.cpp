/*
 * Keeps the terminal's key table and the two ways to read it. Terminal::command() and
 * keysEndSession() turn a typed byte into an entry through findTermKey(), while the key list walks
 * the whole table through termKeys(), in the order written here. Several keys may share one
 * action, as h, k and ? do. Letters must be entered in lower case, because a typed byte is folded
 * to that before it is compared.
 */
#include "term/keys.h"

namespace tool {

namespace {

// Every key picocom has does picocom's command; the terminal's own are on
// letters picocom leaves free (e, l, m, n, o, z) and on #.
constexpr TermKey kKeys[] = {
    {'x', KeyAction::Exit, "exit", "exit; the port is closed and its settings put back"},
    {'q', KeyAction::QuitAsIs, "quit, port as is",
     "quit, leaving the port's settings and DTR and RTS as they are (as --noreset)"},
    {'\\', KeyAction::Break, "break", "send a break (250 ms)"},
    {'t', KeyAction::ToggleDtr, "DTR", "drop or raise DTR"},
    {'g', KeyAction::ToggleRts, "RTS", "drop or raise RTS (not while RTS/CTS flow control is on)"},
    {'p', KeyAction::PulseDtr, "pulse DTR",
     "drop DTR for --dtr-pulse MS (default 100), then raise it"},
    {'b', KeyAction::TypeBitRate, "type a rate",
     "type a bit rate; Enter sets it, Escape or Ctrl-C cancels"},
    {'u', KeyAction::BitRateUp, "rate up", "bit rate up to the next standard rate"},
    {'d', KeyAction::BitRateDown, "rate down", "bit rate down to the next standard rate"},
    {'f', KeyAction::Flow, "flow", "flow control, in turn: none, RTS/CTS, XON/XOFF"},
    {'y', KeyAction::Parity, "parity", "parity, in turn: none, even, odd, mark, space"},
    {'i', KeyAction::DataBits, "data bits", "data bits, in turn: 8, 7, 6, 5"},
    {'j', KeyAction::StopBits, "stop bits", "stop bits: 1 or 2"},
    {'c', KeyAction::Echo, "echo", "local echo on or off"},
    {'w', KeyAction::HexInput, "hex input",
     "hex input: type hex pairs, Enter sends them; again to end"},
    {'s', KeyAction::SendFile, "send file",
     "send a file: type its name (Tab completes it); --send-cmd runs on the port"},
    {'r', KeyAction::ReceiveFiles, "receive",
     "receive files: --receive-cmd runs on the port (in the current directory)"},
    {'v', KeyAction::Settings, "settings", "show the settings"},
    {'h', KeyAction::Help, "keys", "list the keys"},
    {'k', KeyAction::Help, "keys", "list the keys, as h"},
    {'?', KeyAction::Help, "keys", "list the keys, as h"},
    {'m', KeyAction::Status, "status",
     "a status line: modem lines, DTR, RTS, rates, queue, lock holder"},
    {'o', KeyAction::Hangup, "hang up", "hang up (QuickHangup)"},
    {'e', KeyAction::ClearScreen, "clear", "clear the screen"},
    {'z', KeyAction::Flush, "flush",
     "throw away what is received and not yet shown, and what waits to be sent"},
    {'#', KeyAction::HexDisplay, "hex", "show received bytes as hex, or as text again"},
    {'n', KeyAction::Timestamps, "timestamps",
     "time stamps, in turn: off, time of day, ISO 8601, delta"},
    {'l', KeyAction::Log, "log",
     "start or stop the log: asks for a file name when --log gave none (appended to)"},
};

} // namespace

// A view of the constant table, not a copy; it stays valid for the whole run.
std::span<const TermKey> termKeys() {
    return kKeys;
}

// The pointer leads into the constant table, so callers may keep it and must not free it.
const TermKey* findTermKey(uint8_t key) {
    // Must come before the capital-letter step, which finishes the job: Ctrl-X is 0x18, becomes
    // 0x58 (X), then x. Enter (0x0D) is Ctrl-M and so finds m, and 0x1C becomes the backslash
    // directly.
    if (key < 0x20) key = static_cast<uint8_t>(key | 0x40);
    if (key >= 'A' && key <= 'Z') key = static_cast<uint8_t>(key - 'A' + 'a');
    // The first match wins, so a second entry with the same key would never be reached.
    for (const TermKey& k : kKeys)
        if (static_cast<uint8_t>(k.key) == key) return &k;
    // command() answers null with a note, and endsSession() takes it as false.
    return nullptr;
}

} // namespace tool
