#include "term/messages.h"

#include "io/console.h"

namespace tool {

namespace {

constexpr size_t kLineWidth = 80;

} // namespace

// "comport: " lines of at most kLineWidth columns: the lead, then the items
// after ", " (after " " when the lead ends in a colon).
std::vector<std::string> fitLines(const std::string& lead, const std::vector<std::string>& items) {
    std::vector<std::string> lines{lead};
    constexpr size_t kPrefix = 9; // "comport: "
    bool first = true;
    for (const std::string& item : items) {
        std::string& last = lines.back();
        const std::string separator = first && !lead.empty() && lead.back() == ':' ? " " : ", ";
        // One column kept for the comma that ends a line continued.
        if (kPrefix + last.size() + separator.size() + item.size() + 1 > kLineWidth) {
            if (!first) last += ",";
            lines.push_back("  " + item);
        } else {
            last += separator + item;
        }
        first = false;
    }
    return lines;
}

void sayUnlessQuiet(const TermOptions& o, const std::string& text) {
    if (!o.quiet) say(text);
}

} // namespace tool
