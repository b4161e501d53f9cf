// One session's terminal on an open port: the loop (loop.cpp), the line
// editor of the prompts (line_editor.cpp), the keys after the escape key
// (key_commands.cpp), line and rate changes (line_changes.cpp), the status
// and settings lines (status_report.cpp) and file transfers
// (terminal_transfer.cpp).
#pragma once

#include "io/screen.h"
#include "port/target.h"
#include "term/expect.h"
#include "term/live_settings.h"
#include "term/options.h"
#include "term/sender.h"
#include "term/transfer.h"

#include <chrono>
#include <comport.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tool {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class SessionEnd {
    Quit,
    InputEnded,
    Idle,
    DeviceGone,
    PeerClosed,
    ConnectionClosed,
    Signal,
    Matched,      // every --expect matched
    TimedOut,     // --timeout, or --wait for an --expect, ran out first
    OutputClosed, // standard output failed
};

class Terminal {
  public:
    // The port's reader thread sleeps while the terminal runs (loop.cpp).
    Terminal(ComPort* port, const PortTarget& target, const TermOptions& options,
             LiveSettings& settings, Screen& screen);
    ~Terminal() { shutDown(); }

    SessionEnd interactive();
    // The session was ended by the key that leaves the port as it is.
    bool leavePortAsIs() const { return leavePortAsIs_; }
    // --send: true when the answer sought came (any, or every --expect).
    bool sendAndShow(const std::string& text);
    // Why the run ended without what it waited for (--expect, --timeout).
    std::string shortfall() const;
    void sendInit(const std::string& text) { sendText(text); }
    // Stops sending and closes the port, which ends a write still held.
    void shutDown();

  private:
    struct Prompt {
        std::string label;
        std::string text;
        std::function<void(const std::string&)> done;
        bool fileNames = false; // Tab completes the last word as one
    };

    void sendText(const std::string& text);
    size_t pump(size_t limit);
    int waitForInput(int timeoutMs, short* inputEvents);
    std::optional<SessionEnd> endIfGone(short inputEvents, size_t taken);
    void deliver(const char* data, size_t size);
    bool keysEndSession();
    std::optional<SessionEnd> scriptEnd();
    bool collectAnswer(milliseconds firstWait);
    int pollTimeoutMs(bool moreQueued) const;
    bool keyboardWanted() const;
    void readKeys();
    void key(uint8_t byte);
    void promptKey(uint8_t byte);
    void ask(const char* label, std::function<void(const std::string&)> done,
             bool fileNames = false);
    void completeAtPrompt();
    void command(uint8_t byte);
    void send(uint8_t byte);
    void sendTyped();
    void note(const std::string& text);
    void notes(const std::vector<std::string>& lines);
    void toggleDtr();
    void toggleRts();
    void pulseDtr();
    void status();
    void showSettings();
    void changeBitRate(int step);
    void setLine(const LineSettings& line, const std::string& what);
    void cycleFlow();
    void cycleTimestamps();
    void toggleLog();
    void hexInput(const std::string& text);
    void flush();
    void fileTransfer(const std::string& commandLine, const char* label, bool wantsFile);
    void startTransfer(std::vector<std::string> argv);
    void cancelTransfer();
    void serviceTransfer(short outEvents, short inEvents);
    void endTransfer();
    bool deviceGone() const;

    ComPort* port_;
    const PortTarget& target_;
    const TermOptions& options_;
    LiveSettings& settings_;
    Screen& screen_;
    Sender sender_;
    std::unique_ptr<Transfer> transfer_;
    std::optional<Prompt> prompt_;
    bool echo_;
    bool hexInput_ = false;
    bool escapePending_ = false;
    bool quit_ = false;
    bool leavePortAsIs_ = false;
    bool answered_ = false;                   // bytes came after the piped input ended
    std::optional<Clock::time_point> endCap_; // piped input: --wait after it has gone out
    std::string heldKeys_; // read while standard output was blocked // the quit key that leaves the
                           // port's settings as they are
    bool keyboardOpen_ = true;
    bool keyboardIsTty_ = ::isatty(STDIN_FILENO) != 0;
    std::optional<Clock::time_point> endAt_;    // standard input has ended: when to stop
    std::optional<Clock::time_point> pulseEnd_; // DTR is raised again then
    Expectations expect_;
    std::optional<Clock::time_point> deadline_; // --timeout, or --wait for --expect
    Clock::time_point lastTraffic_ = Clock::now();
    bool droppedKeys_ = false;
    std::string typed_;           // keys of this read, mapped, not yet handed to the sender
    bool transferEnding_ = false; // the program has ended; its last bytes are still going out
    bool closed_ = false;
};

} // namespace tool
