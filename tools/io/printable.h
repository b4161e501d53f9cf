// Text from outside (a device's sysfs strings, a file name, a line of the
// profile file) made safe to print on a terminal.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

// Control characters and bytes that are not UTF-8 become \xHH; the rest is
// kept as it is.
std::string printable(const std::string& text);
// The length of the valid UTF-8 sequence at text[at], or 0.
size_t utf8Length(const std::string& text, size_t at);

} // namespace tool
