// The terminal's own lines on standard error.
#pragma once

#include "term/options.h"

#include <string>
#include <vector>

namespace tool {

// "comport: " lines of at most 80 columns: the lead, then the items
// after ", " (after " " when the lead ends in a colon).
std::vector<std::string> fitLines(const std::string& lead, const std::vector<std::string>& items);

void sayUnlessQuiet(const TermOptions& o, const std::string& text);

} // namespace tool
