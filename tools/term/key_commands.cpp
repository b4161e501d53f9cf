// The keys typed after the escape key.
#include "term/terminal.h"

#include "command_line.h"
#include "io/console.h"
#include "term/keys.h"
#include "term/messages.h"
#include "term/modem_lines.h"
#include "term/words.h"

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
                    escapeName(options_.escape) + " h lists them)");
    // Only Exit and QuitAsIs pass while a transfer runs; a command that changed the line, flushed
    // the queues or opened a prompt would cut into the program's exchange with the far end.
    if (transfer_ && !endsSession(k))
        return note("a transfer runs: Ctrl-C cancels it, " + escapeName(options_.escape) +
                    " x ends it and the session");
    // Hex input is the one prompt that lets commands through. At the others key() hands the escape
    // key to promptKey() as ordinary input, so this return keeps a command from replacing a
    // half-typed answer.
    if (prompt_ && !hexInput_) return;
    switch (k->action) {
    case KeyAction::Exit:
        // Nothing is closed here: readKeys() drops the rest of its batch once quit_ is set, and
        // interactive() then returns SessionEnd::Quit.
        quit_ = true;
        break;
    case KeyAction::QuitAsIs:
        quit_ = true;
        leavePortAsIs_ = true;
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
        // DTR counts as raised after a hang-up, even if t had dropped it before. The record
        // changes first because reassertLines() works from settings_.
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
        // ask() only stores this callback and returns; promptKey() runs it on Enter, so the
        // settings are read at that moment and not when b was pressed.
        ask("bit rate: ", [this](const std::string& text) {
            try {
                LineSettings line = settings_.line;
                // A number outside 1 to 4000000, or text that is no number, throws before
                // setLine() runs: the rate stays and the session goes on.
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
        // The codes run from 0 to 4, so space (4) wraps to none: (4 + 1) % 5 = 0. The change is
        // made on a copy because setLine() updates settings_.line itself, from what the driver
        // reports back.
        line.parity = (line.parity + 1) % 5;
        setLine(line, "parity " + parityName(line.parity));
        break;
    }
    case KeyAction::DataBits: {
        LineSettings line = settings_.line;
        // Counts down 8, 7, 6, 5 and then starts at 8 again.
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
        // note() breaks the line too, but not under --quiet, so it is done here before the format
        // changes; otherwise hex could continue a line of text.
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
        // The second w ends the mode. Digits typed since the last Enter go with the prompt and are
        // not sent.
        if (hexInput_) {
            hexInput_ = false;
            prompt_.reset();
            writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
            return note("hex input off");
        }
        // Set before ask(), which leaves the flag alone for the "hex> " label and clears it for
        // any other. hexInput() asks again after each line, so the prompt stays until w, Escape,
        // Ctrl-C or another command's prompt.
        hexInput_ = true;
        ask("hex> ", [this](const std::string& text) { hexInput(text); });
        break;
    case KeyAction::SendFile:
        // Sending needs at least one word typed at the prompt; receiving, below, may run with
        // none.
        fileTransfer(options_.sendCmd, "file to send: ", true);
        break;
    case KeyAction::ReceiveFiles:
        fileTransfer(options_.receiveCmd, "receive, arguments: ", false);
        break;
    case KeyAction::Flush:
        flush();
        break;
    case KeyAction::ClearScreen:
        screen_.clear();
        break;
    case KeyAction::Help:
        notes(fitLines(escapeName(options_.escape) + " then:", [this] {
            std::vector<std::string> items;
            // k and ? are second names for h and are left out, so Help shows once in the list.
            for (const TermKey& entry : termKeys())
                if (entry.key != 'k' && entry.key != '?')
                    items.push_back(std::string(1, entry.key) + " " + std::string(entry.brief));
            // The escape key twice sends it, as in picocom.
            items.push_back(escapeName(options_.escape) + " send " + escapeName(options_.escape));
            return items;
        }()));
        break;
    }
}

// What is queued both ways goes: the class's queues and what the sending
// thread has not yet begun.
void Terminal::flush() {
    // The sender's backlog goes first: with the order turned round, its thread could refill the
    // class's queue just after it was emptied.
    sender_.discard();
    ComPort_FlushBuffer(port_);
    note("flushed: what was received and not shown, and what waited to be sent");
}

// picocom's send and receive: the command, then what is typed at the
// prompt (file names, more arguments). An empty command turns the key off.
void Terminal::fileTransfer(const std::string& commandLine, const char* label, bool wantsFile) {
    const std::vector<std::string> program = splitWords(commandLine);
    if (program.empty()) return note("no program for this key (--send-cmd, --receive-cmd)");
    // The callback holds program by value, since it runs after this function has returned. The
    // last argument turns on Tab completion of file names.
    ask(
        label,
        [this, program, wantsFile](const std::string& typed) {
            const std::vector<std::string> words = splitWords(typed);
            if (wantsFile && words.empty()) return note("no file given");
            if (wantsFile) {
                // Every name is checked before anything starts, so one bad file among several
                // stops the whole send.
                for (const std::string& file : words) {
                    if (file[0] == '-') continue; // an argument to the program
                    struct stat st {};
                    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                        ::access(file.c_str(), R_OK) != 0)
                        return note(file + ": " +
                                    (errno == ENOENT       ? std::string("no such file")
                                     : S_ISDIR(st.st_mode) ? "a directory"
                                                           : std::strerror(errno)) +
                                    "; nothing sent");
                }
            }
            // The configured words come first, then the typed ones: a command "prog -v" and the
            // answer "a.bin" give prog, -v, a.bin.
            std::vector<std::string> argv = program;
            argv.insert(argv.end(), words.begin(), words.end());
            startTransfer(argv);
        },
        true);
}

// Steps through off, time of day, ISO 8601, delta and back to off. t refers to the screen's own
// options, so the assignment is the whole change.
void Terminal::cycleTimestamps() {
    Timestamps& t = screen_.options().timestamps;
    t = t == Timestamps::Off         ? Timestamps::TimeOfDay
        : t == Timestamps::TimeOfDay ? Timestamps::Iso8601
        : t == Timestamps::Iso8601   ? Timestamps::Delta
                                     : Timestamps::Off;
    note("timestamps " + std::string(timestampName(t)));
}

// Stops a log that runs; starts one again in the file it went to, or in a
// file asked for when there was none.
void Terminal::toggleLog() {
    // logPath has to outlive stopLog(): the note reads it right after, and the next press uses it
    // to resume without asking.
    if (screen_.logOpen()) {
        screen_.stopLog();
        return note("log stopped: " + screen_.options().logPath);
    }
    // Serves both as a direct call and as the prompt's callback, so it captures only this and no
    // local that would be gone by Enter.
    auto start = [this](const std::string& path) {
        if (path.empty()) return note("no file given; no log");
        // A log that cannot be opened is reported as a note and the session carries on without it.
        try {
            screen_.startLog(path);
            note("logging to " + path);
        } catch (const std::runtime_error& e) {
            note(e.what());
        }
    };
    if (!screen_.options().logPath.empty()) return start(screen_.options().logPath);
    ask("log to file: ", start, true);
}

} // namespace tool
