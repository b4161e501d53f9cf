// The controlling terminal (the console) as the terminal subcommand uses it:
// the keyboard raw while a session runs and put back on every way out, the
// signals that end a session turned into a descriptor the session's loop
// polls, and the tool's own lines on standard error.
#pragma once

#include <csignal>
#include <string>

namespace tool {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP. The first signal
// puts the keyboard back, records itself (pendingSignal()) and makes
// signalFd() readable; a second one ends the process at once.
void installSignalHandlers();
int signalFd();
int pendingSignal();

// The keyboard raw for this object's life (when standard input is a
// terminal); restored on return, exit() and the signals above.
class RawKeyboard {
  public:
    RawKeyboard();
    ~RawKeyboard();
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;
};

// True while the keyboard is raw: lines of our own then end in CR LF.
bool keyboardIsRaw();
const char* lineEnd();

// Writes all of it, retrying after signals; false when the descriptor fails.
bool writeAll(int fd, const char* data, size_t size);

// One line of the terminal's own on standard error: "comport: <text>".
void say(const std::string& text);

} // namespace tool
