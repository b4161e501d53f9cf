/*
 * Turns a list of map names into a set of bits and rewrites single bytes by that set. One table
 * ties each name to its bit, and parsing, describing and the error texts all read it, so a new map
 * needs a table row as well as a test in mapByte. No state is kept between bytes, so a CR LF pair
 * is handled as two unrelated bytes.
 */
#include "io/byte_map.h"

#include "command_line.h"

#include <cstdio>

namespace tool {

namespace {

constexpr uint8_t kTab = '\t';
constexpr uint8_t kLF = '\n';
constexpr uint8_t kCR = '\r';
constexpr uint8_t kBS = 0x08;
constexpr uint8_t kDEL = 0x7F;

// Each map has a bit of its own, so maps combine with OR and naming one twice changes nothing.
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

// Row order is also the order in which describeByteMap and the error texts list the names.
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

ByteMap picocomEchoMap() {
    return {kCrCrLf | kDelBs};
}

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
    // "none" counts only as the whole list; inside a longer one, as in "none,crlf", it is refused
    // as an unknown name.
    if (list == "none") return map;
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
        // A trailing comma leaves an empty list here, so "crlf," fails on the next pass with an
        // empty name.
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
    // The first enabled map that fits decides, and its output is not mapped again: with crcrlf and
    // lfcr both set, CR still gives CR LF.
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
        // For BS and DEL the swap is tested before spchex, so with both set BS becomes DEL, not
        // [08].
        if (on(map, kBsDel)) return out.push_back(static_cast<char>(kDEL));
        if (on(map, kSpcHex)) return appendHex(byte, out);
        break;
    case kDEL:
        if (on(map, kDelBs)) return out.push_back(static_cast<char>(kBS));
        if (on(map, kSpcHex)) return appendHex(byte, out);
        break;
    default:
        // The bytes with a case above never get here, which is how spchex spares CR, LF and TAB.
        if ((byte < 0x20 && on(map, kSpcHex)) || (byte >= 0x80 && on(map, k8BitHex)) ||
            (byte >= 0x20 && byte < 0x7F && on(map, kNrmHex)))
            return appendHex(byte, out);
    }
    // Reached when no enabled map applied: the byte passes unchanged.
    out.push_back(static_cast<char>(byte));
}

} // namespace tool
