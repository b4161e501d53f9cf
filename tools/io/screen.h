// What the terminal shows and keeps: what is received and echoed through
// its byte map (io/byte_map.h), the hex view, line time stamps and the log
// file.
#pragma once

#include "io/byte_map.h"

#include <chrono>
#include <cstdint>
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
};

class Screen {
  public:
    // Opens the log for appending (created when missing, mode 0600); a
    // Failure when it cannot be opened, is a symbolic link, or is a file of
    // another user.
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

    ScreenOptions& options() { return options_; }
    bool logOpen() const { return logFd_ >= 0; }
    bool logging() const { return logFd_ >= 0 && logging_; }
    void setLogging(bool on) { logging_ = on; }
    // The first failed write to the log, in words; empty while none failed.
    const std::string& logError() const { return logError_; }

  private:
    enum class Source { None, Received, Echo };
    void show(const char* data, size_t size, Source source);
    void showHex(const char* data, size_t size, Source source);
    void stamp(std::string& out, Source source);
    void log(const char* data, size_t size);

    ScreenOptions options_;
    int logFd_ = -1;
    bool logging_ = true;
    std::string logError_;
    bool atLineStart_ = true;
    Source lineSource_ = Source::None;
    std::chrono::steady_clock::time_point lastStamp_{};
};

} // namespace tool
