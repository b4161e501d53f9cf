#include "io/screen.h"

#include "command_line.h"
#include "io/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

constexpr uint8_t kTab = '\t';
constexpr uint8_t kLF = '\n';
constexpr uint8_t kCR = '\r';
constexpr uint8_t kBS = 0x08;
constexpr uint8_t kDEL = 0x7F;
constexpr size_t kHexPerLine = 16;

enum : uint32_t {
    kCrLf = 1u << 0,
    kCrCrLf = 1u << 1,
    kIgnCr = 1u << 2,
    kLfCr = 1u << 3,
    kLfCrLf = 1u << 4,
    kIgnLf = 1u << 5,
    kBsDel = 1u << 6,
    kDelBs = 1u << 7,
    kSpcHex = 1u << 8,
    kTabHex = 1u << 9,
    kCrHex = 1u << 10,
    kLfHex = 1u << 11,
    k8BitHex = 1u << 12,
    kNrmHex = 1u << 13,
};

constexpr MapName kMapNames[] = {
    {"crlf", kCrLf, "CR becomes LF"},
    {"crcrlf", kCrCrLf, "CR becomes CR LF"},
    {"igncr", kIgnCr, "CR is dropped"},
    {"lfcr", kLfCr, "LF becomes CR"},
    {"lfcrlf", kLfCrLf, "LF becomes CR LF"},
    {"ignlf", kIgnLf, "LF is dropped"},
    {"bsdel", kBsDel, "BS becomes DEL"},
    {"delbs", kDelBs, "DEL becomes BS"},
    {"spchex", kSpcHex, "control characters but CR, LF and TAB, and DEL, become [hh]"},
    {"tabhex", kTabHex, "TAB becomes [09]"},
    {"crhex", kCrHex, "CR becomes [0d]"},
    {"lfhex", kLfHex, "LF becomes [0a]"},
    {"8bithex", k8BitHex, "bytes 0x80 to 0xff become [hh]"},
    {"nrmhex", kNrmHex, "printable ASCII becomes [hh]"},
};

void appendHex(uint8_t byte, std::string& out) {
    char text[8];
    std::snprintf(text, sizeof text, "[%02x]", byte);
    out += text;
}

bool on(const ByteMap& map, uint32_t bit) {
    return (map.bits & bit) != 0;
}

} // namespace

std::span<const MapName> mapNames() {
    return kMapNames;
}

ByteMap parseByteMap(std::string_view list, std::string_view option) {
    std::string known;
    for (const MapName& m : kMapNames)
        known += std::string(known.empty() ? "" : ", ") + std::string(m.name);
    if (list.empty())
        throw UsageError(std::string(option) + " wants a list of maps (" + known +
                         "), not an empty one");
    ByteMap map;
    for (;;) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        const MapName* found = nullptr;
        for (const MapName& m : kMapNames)
            if (m.name == name) found = &m;
        if (!found)
            throw UsageError(std::string(option) + " knows " + known + "; not \"" +
                             std::string(name) + "\"");
        map.bits |= found->bit;
        if (comma == std::string_view::npos) break;
        list = list.substr(comma + 1);
    }
    return map;
}

std::string describeByteMap(const ByteMap& map) {
    std::string text;
    for (const MapName& m : kMapNames)
        if (on(map, m.bit)) text += std::string(text.empty() ? "" : ",") + std::string(m.name);
    return text.empty() ? "none" : text;
}

// picocom's order: the hex maps first, then the ones that drop, then the
// ones that turn.
void mapByte(const ByteMap& map, uint8_t byte, std::string& out) {
    switch (byte) {
    case kCR:
        if (on(map, kCrHex)) return appendHex(byte, out);
        if (on(map, kIgnCr)) return;
        if (on(map, kCrLf)) return out.push_back('\n');
        if (on(map, kCrCrLf)) return void(out.append("\r\n"));
        break;
    case kLF:
        if (on(map, kLfHex)) return appendHex(byte, out);
        if (on(map, kIgnLf)) return;
        if (on(map, kLfCr)) return out.push_back('\r');
        if (on(map, kLfCrLf)) return void(out.append("\r\n"));
        break;
    case kTab:
        if (on(map, kTabHex)) return appendHex(byte, out);
        break;
    case kBS:
        if (on(map, kBsDel)) return out.push_back(static_cast<char>(kDEL));
        if (on(map, kSpcHex)) return appendHex(byte, out);
        break;
    case kDEL:
        if (on(map, kDelBs)) return out.push_back(static_cast<char>(kBS));
        if (on(map, kSpcHex)) return appendHex(byte, out);
        break;
    default:
        if ((byte < 0x20 && on(map, kSpcHex)) || (byte >= 0x80 && on(map, k8BitHex)) ||
            (byte >= 0x20 && byte < 0x7F && on(map, kNrmHex)))
            return appendHex(byte, out);
    }
    out.push_back(static_cast<char>(byte));
}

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

// The log is appended to. A symbolic link is refused (O_NOFOLLOW), and so
// is a file that belongs to another user, so that nobody can plant the file
// a log goes into; a device or FIFO given by the user is taken as it is.
Screen::Screen(const ScreenOptions& options) : options_(options) {
    if (options.logPath.empty()) return;
    const std::string& path = options.logPath;
    logFd_ = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (logFd_ < 0) {
        if (errno == ELOOP) throw Failure(path + ": the log is a symbolic link; not followed");
        throw Failure(path + ": cannot open the log (" + std::strerror(errno) + ")");
    }
    struct stat st {};
    const bool foreign =
        ::fstat(logFd_, &st) != 0 || (S_ISREG(st.st_mode) && st.st_uid != ::geteuid());
    if (foreign) {
        ::close(logFd_);
        logFd_ = -1;
        throw Failure(path + ": the log belongs to another user; not written to");
    }
    ::fcntl(logFd_, F_SETFL, O_APPEND); // blocking again: nothing is dropped
}

Screen::~Screen() {
    if (logFd_ >= 0) ::close(logFd_);
}

void Screen::log(const char* data, size_t size) {
    if (!logging() || !logError_.empty()) return;
    if (writeAll(logFd_, data, size)) return;
    logError_ = options_.logPath + ": cannot write the log (" + std::strerror(errno) + ")";
    breakLine();
    say(logError_ + "; logging stopped");
}

void Screen::received(const char* data, size_t size) {
    log(data, size);
    show(data, size, Source::Received);
}

void Screen::echoed(const char* data, size_t size) {
    if (options_.logSent) log(data, size);
    std::string out;
    for (size_t i = 0; i < size; ++i)
        mapByte(options_.emap, static_cast<uint8_t>(data[i]), out);
    show(out.data(), out.size(), Source::Echo);
}

void Screen::sent(const char* data, size_t size) {
    if (options_.logSent) log(data, size);
}

void Screen::breakLine() {
    if (atLineStart_) return;
    writeAll(STDOUT_FILENO, lineEnd(), std::strlen(lineEnd()));
    atLineStart_ = true;
}

// "[12:34:56.789] ", "[2026-12-25T12:34:56.789+0100] " or "[+0.250] " (since
// the line before); what was typed and echoed gets "> " after it.
void Screen::stamp(std::string& out, Source source) {
    const auto steadyNow = std::chrono::steady_clock::now();
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        (std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000)
            .count());
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    switch (options_.timestamps) {
    case Timestamps::Off:
        return;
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
            lastStamp_ == std::chrono::steady_clock::time_point{}
                ? std::chrono::milliseconds(0)
                : std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow - lastStamp_);
        std::snprintf(text, sizeof text, "[+%lld.%03lld] ",
                      static_cast<long long>(since.count() / 1000),
                      static_cast<long long>(since.count() % 1000));
        break;
    }
    }
    lastStamp_ = steadyNow;
    out += text;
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
    writeAll(STDOUT_FILENO, out.data(), out.size());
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
    writeAll(STDOUT_FILENO, out.data(), out.size());
}

} // namespace tool
