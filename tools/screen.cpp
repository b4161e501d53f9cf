/*
 * Turns option lists into byte maps and writes traffic to standard output, either mapped byte by
 * byte or as hex rows. Received bytes go unmapped to the log first and then down the same display
 * path that echoed bytes take. In the mapped view the line-start state is carried from call to
 * call, so a line split over two reads gets one time stamp.
 */
#include "screen.h"

#include "keyboard.h"
#include "options.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace tool {

namespace {

constexpr uint8_t kCR = '\r';
constexpr uint8_t kLF = '\n';
constexpr uint8_t kDEL = 0x7F;
constexpr uint8_t kBS = 0x08;
constexpr size_t kHexPerLine = 16;

} // namespace

ByteMap parseByteMap(std::string_view list, std::string_view option) {
    ByteMap map;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (name == "crlf")
            map.crlf = true;
        else if (name == "lfcrlf")
            map.lfcrlf = true;
        else if (name == "crcrlf")
            map.crcrlf = true;
        else if (name == "delbs")
            map.delbs = true;
        else
            throw UsageError(std::string(option) + " knows crlf, lfcrlf, crcrlf and delbs, not \"" +
                             std::string(name) + "\"");
        // The last name has no comma: npos + 1 wraps to 0 and would give the same list again, so
        // the list is emptied instead. "crlf," passes, while "crlf,,delbs" fails on the empty
        // name.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return map;
}

std::string describeByteMap(const ByteMap& map) {
    std::string text;
    auto add = [&text](bool on, const char* name) {
        if (!on) return;
        if (!text.empty()) text += ',';
        text += name;
    };
    add(map.crlf, "crlf");
    add(map.lfcrlf, "lfcrlf");
    add(map.crcrlf, "crcrlf");
    add(map.delbs, "delbs");
    return text.empty() ? "none" : text;
}

void mapByte(const ByteMap& map, uint8_t byte, std::string& out) {
    // Tested before crlf, so CR becomes CR LF when the list names both.
    if (byte == kCR && map.crcrlf) {
        out += "\r\n";
    } else if (byte == kCR && map.crlf) {
        out += '\n';
    } else if (byte == kLF && map.lfcrlf) {
        out += "\r\n";
    } else if (byte == kDEL && map.delbs) {
        out += static_cast<char>(kBS);
    } else {
        out += static_cast<char>(byte);
    }
}

// options_ is a reference, so the options must outlive the Screen.
Screen::Screen(const ScreenOptions& options) : options_(options) {
    if (options.logPath.empty()) return;
    logFd_ = ::open(options.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (logFd_ < 0)
        throw Failure(options.logPath + ": cannot open the log (" + std::strerror(errno) + ")");
}

Screen::~Screen() {
    if (logFd_ >= 0) ::close(logFd_);
}

void Screen::received(const char* data, size_t size) {
    if (logFd_ >= 0) writeAll(logFd_, data, size);
    show(data, size);
}

void Screen::echoed(const char* data, size_t size) {
    show(data, size);
}

// "[12:34:56.789] " in local time.
void Screen::stamp(std::string& out) const {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms.count()));
    out += text;
}

void Screen::show(const char* data, size_t size) {
    if (options_.hex) return showHex(data, size);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (atLineStart_ && options_.timestamps) stamp(out);
        const size_t before = out.size();
        mapByte(options_.imap, static_cast<uint8_t>(data[i]), out);
        // Judged on the mapped output: with crlf a received CR starts a new line, unmapped it does
        // not.
        atLineStart_ = out.size() > before && out.back() == '\n';
    }
    writeAll(STDOUT_FILENO, out.data(), out.size());
}

// Lines of up to 16 bytes: their values, then their text (a dot for what
// does not print).
void Screen::showHex(const char* data, size_t size) {
    std::string out;
    // Rows start afresh with each call: 20 bytes give a row of 16 and one of 4, and the next
    // call's bytes do not fill up the second.
    for (size_t at = 0; at < size; at += kHexPerLine) {
        const size_t n = size - at < kHexPerLine ? size - at : kHexPerLine;
        if (options_.timestamps) stamp(out);
        std::string text;
        for (size_t i = 0; i < kHexPerLine; ++i) {
            // Three spaces stand for a missing byte's two digits and blank, so the text column
            // stays aligned; a row of 4 bytes gets 36 spaces.
            if (i >= n) {
                out += "   ";
                continue;
            }
            const auto byte = static_cast<uint8_t>(data[at + i]);
            // Two digits, a blank and the terminating null fill it exactly.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x ", byte);
            out += hex;
            text += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
        }
        out += " " + text + lineEnd();
    }
    writeAll(STDOUT_FILENO, out.data(), out.size());
}

} // namespace tool
