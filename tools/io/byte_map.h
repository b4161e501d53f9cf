// The byte maps of picocom, by its names: applied to what the terminal
// receives (--imap), sends (--omap) and echoes (--emap).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tool {

// picocom's map names, as a set of bits.
struct ByteMap {
    uint32_t bits = 0;
    bool operator==(const ByteMap&) const = default;
};

struct MapName {
    std::string_view name;
    uint32_t bit;
    std::string_view meaning; // "CR becomes LF"
};
std::span<const MapName> mapNames();

// A comma-separated list of map names, or "none"; a UsageError naming
// option otherwise (an empty list, or an empty name in it, too).
ByteMap parseByteMap(std::string_view list, std::string_view option);
std::string describeByteMap(const ByteMap& map);
// What local echo shows by default, as picocom: crcrlf,delbs.
ByteMap picocomEchoMap(); // "crlf,delbs" or "none"
// Appends byte as the map turns it.
void mapByte(const ByteMap& map, uint8_t byte, std::string& out);

} // namespace tool
