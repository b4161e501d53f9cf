#include "io/screen.h"

#include "io/console.h"
#include "io/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

constexpr size_t kHexPerLine = 16;

// "[12:34:56.789] ", "[2026-12-25T12:34:56.789+0100] " or "[+0.250] " (since
// last, which it moves on); nothing when off.
std::string stampText(Timestamps format, std::chrono::steady_clock::time_point& last) {
    const auto steadyNow = std::chrono::steady_clock::now();
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        (std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000)
            .count());
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    switch (format) {
    case Timestamps::Off:
        return {};
    case Timestamps::TimeOfDay:
        std::snprintf(text, sizeof text, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min,
                      local.tm_sec, ms);
        break;
    case Timestamps::Iso8601: {
        char date[32], zone[8];
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
        std::strftime(zone, sizeof zone, "%z", &local);
        std::snprintf(text, sizeof text, "[%s.%03d%s] ", date, ms, zone);
        break;
    }
    case Timestamps::Delta: {
        const auto since =
            last == std::chrono::steady_clock::time_point{}
                ? std::chrono::milliseconds(0)
                : std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow - last);
        std::snprintf(text, sizeof text, "[+%lld.%03lld] ",
                      static_cast<long long>(since.count() / 1000),
                      static_cast<long long>(since.count() % 1000));
        break;
    }
    }
    last = steadyNow;
    return text;
}

} // namespace

std::string_view timestampName(Timestamps t) {
    switch (t) {
    case Timestamps::Off:
        return "off";
    case Timestamps::TimeOfDay:
        return "time";
    case Timestamps::Iso8601:
        return "iso8601";
    case Timestamps::Delta:
        return "delta";
    }
    return "off";
}

// Standard output as the screen writes it. A terminal or a pipe gets an
// open description of its own made non-blocking (the shell's stays as it
// is), so that a write is one call and only a full one makes the screen
// wait; a regular file never holds a write up. Anything else (a socket,
// which cannot be opened again) is waited on before each write.
Screen::Output Screen::openOutput() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return {STDOUT_FILENO, true};
    if (S_ISREG(st.st_mode)) return {STDOUT_FILENO, false};
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return {STDOUT_FILENO, true};
    const std::string self = "/proc/self/fd/" + std::to_string(STDOUT_FILENO);
    const int fd = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat same {};
    if (fd >= 0 && ::fstat(fd, &same) == 0 && same.st_dev == st.st_dev &&
        same.st_ino == st.st_ino && same.st_rdev == st.st_rdev)
        return {fd, false};
    if (fd >= 0) ::close(fd);
    return {STDOUT_FILENO, true};
}

Screen::Screen(const ScreenOptions& options) : options_(options), output_(openOutput()) {
    if (!options.logPath.empty()) logFd_ = openLog(options.logPath);
}

Screen::~Screen() {
    stopLog();
    if (output_.fd != STDOUT_FILENO) ::close(output_.fd);
}

void Screen::startLog(const std::string& path) {
    const int fd = openLog(path);
    stopLog();
    logFd_ = fd;
    options_.logPath = path;
    logError_.clear();
    logAtLineStart_ = true;
}

void Screen::stopLog() {
    if (logFd_ < 0) return;
    if (!logAtLineStart_ && logInLines()) writeAll(logFd_, "\n", 1);
    ::close(logFd_);
    logFd_ = -1;
}

bool Screen::logInLines() const {
    return !options_.logRaw && (options_.timestamps != Timestamps::Off || options_.logSent);
}

void Screen::log(const char* data, size_t size, bool sent) {
    if (logFd_ < 0 || !logError_.empty() || size == 0) return;
    std::string lines;
    if (logInLines()) {
        for (size_t i = 0; i < size; ++i) {
            if (!logAtLineStart_ && sent != logLineSent_) {
                lines += '\n';
                logAtLineStart_ = true;
            }
            if (logAtLineStart_) {
                lines += stampText(options_.timestamps, lastLogStamp_);
                if (options_.logSent) lines += sent ? "> " : "< ";
                logLineSent_ = sent;
            }
            lines += data[i];
            logAtLineStart_ = data[i] == '\n';
        }
        data = lines.data();
        size = lines.size();
    }
    if (writeAll(logFd_, data, size)) return;
    logError_ = options_.logPath + ": cannot write the log (" + std::strerror(errno) + ")";
    breakLine();
    say(logError_ + "; logging stopped");
}

void Screen::received(const char* data, size_t size) {
    log(data, size, false);
    show(data, size, Source::Received);
}

void Screen::echoed(const char* data, size_t size) {
    if (options_.logSent) log(data, size, true);
    std::string out;
    for (size_t i = 0; i < size; ++i)
        mapByte(options_.emap, static_cast<uint8_t>(data[i]), out);
    show(out.data(), out.size(), Source::Echo);
}

void Screen::sent(const char* data, size_t size) {
    if (options_.logSent) log(data, size, true);
}

// Standard output may be a pipe whose reader has stopped: the screen then
// waits in poll, with the signals and the keyboard, so that the escape
// key's exit and the first signal still end the session.
void Screen::out(const char* data, size_t size) {
    bool wait = output_.waitFirst;
    while (size > 0 && !outputFailed_) {
        if (wait) {
            pollfd p[3] = {{output_.fd, POLLOUT, 0},
                           {signalFd(), POLLIN, 0},
                           {keyboard_ ? keyboard_() : -1, POLLIN, 0}};
            if (::poll(p, 3, -1) < 0 && errno != EINTR) break;
            if ((p[1].revents || p[2].revents) && !(p[0].revents & POLLOUT) && stop_ && stop_()) {
                outputFailed_ = true; // given up: the session is ending
                return;
            }
            if (!(p[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) continue;
        }
        wait = output_.waitFirst;
        // At most what a pipe takes at once when it polls writable.
        const ssize_t n = ::write(output_.fd, data, std::min<size_t>(size, 4096));
        if (n < 0 && errno == EAGAIN) {
            wait = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            outputFailed_ = true;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void Screen::clear() {
    static constexpr char kClear[] = "\x1b[H\x1b[2J";
    out(kClear, sizeof kClear - 1);
    atLineStart_ = true;
}

void Screen::breakLine() {
    if (atLineStart_) return;
    out(lineEnd(), std::strlen(lineEnd()));
    atLineStart_ = true;
}

// The line's stamp; what was typed and echoed gets "> " after it.
void Screen::stamp(std::string& out, Source source) {
    if (options_.timestamps == Timestamps::Off) return;
    out += stampText(options_.timestamps, lastStamp_);
    if (source == Source::Echo) out += "> ";
}

void Screen::show(const char* data, size_t size, Source source) {
    if (options_.hex) return showHex(data, size, source);
    const bool stamped = options_.timestamps != Timestamps::Off;
    std::string out, mapped;
    for (size_t i = 0; i < size; ++i) {
        mapped.clear();
        if (source == Source::Received)
            mapByte(options_.imap, static_cast<uint8_t>(data[i]), mapped);
        else
            mapped += data[i];
        if (mapped.empty()) continue; // dropped by the map
        // Stamped lines keep what was typed and what arrived apart.
        if (stamped && !atLineStart_ && lineSource_ != source) {
            out += lineEnd();
            atLineStart_ = true;
        }
        if (atLineStart_) {
            stamp(out, source);
            lineSource_ = source;
        }
        out += mapped;
        atLineStart_ = mapped.back() == '\n';
    }
    this->out(out.data(), out.size());
}

// Lines of up to 16 bytes: their values, then their text (a dot for what
// does not print).
void Screen::showHex(const char* data, size_t size, Source source) {
    std::string out;
    if (!atLineStart_) out += lineEnd();
    for (size_t at = 0; at < size; at += kHexPerLine) {
        const size_t n = size - at < kHexPerLine ? size - at : kHexPerLine;
        stamp(out, source);
        if (source == Source::Echo && options_.timestamps == Timestamps::Off) out += "> ";
        std::string text;
        for (size_t i = 0; i < kHexPerLine; ++i) {
            if (i >= n) {
                out += "   ";
                continue;
            }
            const auto byte = static_cast<uint8_t>(data[at + i]);
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x ", byte);
            out += hex;
            text += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
        }
        out += " " + text + lineEnd();
    }
    atLineStart_ = true;
    this->out(out.data(), out.size());
}

} // namespace tool
