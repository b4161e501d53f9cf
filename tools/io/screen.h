// What the terminal shows and keeps: what is received and echoed through
// its byte map (io/byte_map.h), the hex view, line time stamps and the log
// file. The log is raw (the bytes as they came) unless lines are stamped or
// sent bytes are logged too: then it is in lines, each with its stamp and,
// with sent bytes, "< " (received) or "> " (sent), as tio's log; --log-raw
// keeps it raw all the same.
#pragma once

#include "io/byte_map.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tool {

enum class Timestamps { Off, TimeOfDay, Iso8601, Delta };
std::string_view timestampName(Timestamps t); // "off", "time", "iso8601", "delta"

struct ScreenOptions {
    ByteMap imap;
    ByteMap emap;
    bool hex = false;
    Timestamps timestamps = Timestamps::Off;
    std::string logPath; // empty: no log
    bool logSent = false;
    bool logRaw = false;
};

class Screen {
  public:
    // Opens the log (io/log.h); a LogRefused when it may not be written.
    explicit Screen(const ScreenOptions& options);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Bytes from the port: logged as they came, shown through the map.
    void received(const char* data, size_t size);
    // Bytes sent and echoed (--echo): through the echo map, marked apart
    // when lines are stamped; logged with --log-sent.
    void echoed(const char* data, size_t size);
    // Bytes sent without echo: logged with --log-sent.
    void sent(const char* data, size_t size);
    // A line of the terminal's own is about to go to the screen: a line
    // shown in part is ended first.
    void breakLine();

    // Clears the screen (the cursor to the top left).
    void clear();

    ScreenOptions& options() { return options_; }
    bool logOpen() const { return logFd_ >= 0; }
    // Starts the log in path (io/log.h's checks; LogRefused), from a new line.
    void startLog(const std::string& path);
    void stopLog();
    // The first failed write to the log, in words; empty while none failed.
    const std::string& logError() const { return logError_; }
    // Standard output failed (closed: a reader such as head has gone);
    // nothing more is written to it.
    bool outputFailed() const { return outputFailed_; }
    // While standard output takes nothing, stop() is asked whenever a
    // signal or a key comes; when it says so, what is left is dropped and
    // nothing more is written, so a blocked reader never holds the session.
    void whileBlocked(std::function<bool()> stop, std::function<int()> keyboard) {
        stop_ = std::move(stop);
        keyboard_ = std::move(keyboard);
    }

  private:
    enum class Source { None, Received, Echo };
    void show(const char* data, size_t size, Source source);
    void showHex(const char* data, size_t size, Source source);
    void stamp(std::string& out, Source source);
    void log(const char* data, size_t size, bool sent);
    void out(const char* data, size_t size);
    bool logInLines() const;

    struct Output {
        int fd;
        bool waitFirst; // poll before every write: the descriptor may block
    };
    static Output openOutput();

    ScreenOptions options_;
    Output output_;
    int logFd_ = -1;
    std::string logError_;
    bool outputFailed_ = false;
    std::function<bool()> stop_;
    std::function<int()> keyboard_; // the descriptor to watch for keys, or -1
    bool atLineStart_ = true;
    Source lineSource_ = Source::None;
    std::chrono::steady_clock::time_point lastStamp_{};
    bool logAtLineStart_ = true;
    bool logLineSent_ = false;
    std::chrono::steady_clock::time_point lastLogStamp_{};
};

} // namespace tool
