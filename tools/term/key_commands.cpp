// The keys typed after the escape key.
#include "term/terminal.h"

#include "command_line.h"
#include "io/console.h"
#include "term/keys.h"
#include "term/messages.h"
#include "term/modem_lines.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

// The key after the escape key, looked up in the one key table.
void Terminal::command(uint8_t byte) {
    const TermKey* k = findTermKey(byte);
    if (!k)
        return note("no such key after " + escapeName(options_.escape) + " (" +
                    escapeName(options_.escape) + " ? lists them)");
    if (transfer_ && k->action != KeyAction::Quit) return note("a transfer runs: q ends it");
    if (prompt_ && !hexInput_) return;
    switch (k->action) {
    case KeyAction::Quit:
        quit_ = true;
        break;
    case KeyAction::Break:
        ComPort_SendBreak(port_);
        note("break sent");
        break;
    case KeyAction::ToggleDtr:
        toggleDtr();
        break;
    case KeyAction::ToggleRts:
        toggleRts();
        break;
    case KeyAction::PulseDtr:
        pulseDtr();
        break;
    case KeyAction::Hangup:
        note(ComPort_QuickHangup(port_) ? "hung up: no carrier"
                                        : "hung up, but the carrier is still there");
        settings_.dtr = true;
        reassertLines(port_, settings_);
        break;
    case KeyAction::Status:
        status();
        break;
    case KeyAction::Settings:
        showSettings();
        break;
    case KeyAction::BitRateUp:
        changeBitRate(+1);
        break;
    case KeyAction::BitRateDown:
        changeBitRate(-1);
        break;
    case KeyAction::TypeBitRate:
        ask("bit rate: ", [this](const std::string& text) {
            try {
                LineSettings line = settings_.line;
                line.bitRate = parseNumber(text, "the bit rate", 1, 4'000'000);
                setLine(line, "bit rate " + std::to_string(line.bitRate));
            } catch (const UsageError& e) {
                note(e.what());
            }
        });
        break;
    case KeyAction::Flow:
        cycleFlow();
        break;
    case KeyAction::Parity: {
        LineSettings line = settings_.line;
        line.parity = (line.parity + 1) % 5;
        setLine(line, "parity " + parityName(line.parity));
        break;
    }
    case KeyAction::DataBits: {
        LineSettings line = settings_.line;
        line.dataBits = line.dataBits <= 5 ? 8 : line.dataBits - 1;
        setLine(line, std::to_string(line.dataBits) + " data bits");
        break;
    }
    case KeyAction::StopBits: {
        LineSettings line = settings_.line;
        line.stopBits = line.stopBits == 1 ? 2 : 1;
        setLine(line,
                std::to_string(line.stopBits) + " stop bit" + (line.stopBits == 1 ? "" : "s"));
        break;
    }
    case KeyAction::Echo:
        echo_ = !echo_;
        note(echo_ ? "local echo on" : "local echo off");
        break;
    case KeyAction::HexDisplay:
        screen_.breakLine();
        screen_.options().hex = !screen_.options().hex;
        note(screen_.options().hex ? "hex display on" : "hex display off");
        break;
    case KeyAction::Timestamps:
        cycleTimestamps();
        break;
    case KeyAction::Log:
        toggleLog();
        break;
    case KeyAction::HexInput:
        if (hexInput_) {
            hexInput_ = false;
            prompt_.reset();
            writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
            return note("hex input off");
        }
        hexInput_ = true;
        ask("hex> ", [this](const std::string& text) { hexInput(text); });
        break;
    case KeyAction::SendFile:
        ask("file to send: ", [this](const std::string& file) {
            if (file.empty()) return note("no file given");
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                ::access(file.c_str(), R_OK) != 0)
                return note(file + ": " +
                            (errno == ENOENT       ? std::string("no such file")
                             : S_ISDIR(st.st_mode) ? "a directory"
                                                   : std::strerror(errno)) +
                            "; nothing sent");
            startTransfer({"sz", "--", file});
        });
        break;
    case KeyAction::ReceiveFiles:
        startTransfer({"rz"});
        break;
    case KeyAction::Help:
        notes(fitLines(escapeName(options_.escape) + " then:", [this] {
            std::vector<std::string> items;
            for (const TermKey& entry : termKeys())
                items.push_back(std::string(1, entry.key) + " " + std::string(entry.brief));
            // The escape key twice sends it, as in picocom.
            items.push_back(escapeName(options_.escape) + " send " + escapeName(options_.escape));
            return items;
        }()));
        break;
    }
}

void Terminal::cycleTimestamps() {
    Timestamps& t = screen_.options().timestamps;
    t = t == Timestamps::Off         ? Timestamps::TimeOfDay
        : t == Timestamps::TimeOfDay ? Timestamps::Iso8601
        : t == Timestamps::Iso8601   ? Timestamps::Delta
                                     : Timestamps::Off;
    note("timestamps " + std::string(timestampName(t)));
}

void Terminal::toggleLog() {
    if (!screen_.logOpen()) return note("no log file: --log FILE names one");
    screen_.setLogging(!screen_.logging());
    note(std::string(screen_.logging() ? "logging to " : "not logging to ") +
         screen_.options().logPath);
}

} // namespace tool
