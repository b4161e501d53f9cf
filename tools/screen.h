// What the terminal shows and keeps: the byte maps applied to what is
// received (--imap) and sent (--omap), the hex view, line time stamps and
// the log file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tool {

// picocom's map names: crlf (CR becomes LF), lfcrlf (LF becomes CR LF),
// crcrlf (CR becomes CR LF), delbs (DEL becomes BS).
struct ByteMap {
    bool crlf = false;
    bool lfcrlf = false;
    bool crcrlf = false;
    bool delbs = false;
};

// A comma-separated list of map names; a UsageError naming option otherwise.
ByteMap parseByteMap(std::string_view list, std::string_view option);
std::string describeByteMap(const ByteMap& map); // "crlf,delbs" or "none"
// Appends byte as the map turns it.
void mapByte(const ByteMap& map, uint8_t byte, std::string& out);

struct ScreenOptions {
    ByteMap imap;
    bool hex = false;
    bool timestamps = false;
    std::string logPath; // empty: no log
};

class Screen {
  public:
    // Opens the log for appending (created when missing); a Failure when it
    // cannot be opened.
    explicit Screen(const ScreenOptions& options);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Bytes from the port: logged as they came, shown through the map.
    void received(const char* data, size_t size);
    // Bytes sent, shown (not logged) for --echo.
    void echoed(const char* data, size_t size);

  private:
    void show(const char* data, size_t size);
    void showHex(const char* data, size_t size);
    void stamp(std::string& out) const;

    const ScreenOptions& options_;
    int logFd_ = -1;
    bool atLineStart_ = true;
};

} // namespace tool
