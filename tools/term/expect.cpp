#include "term/expect.h"

#include "command_line.h"

namespace tool {

namespace {

// What a pattern may span; older bytes are dropped, so a flood costs no
// more than this per search.
constexpr size_t kWindow = 64 << 10;

} // namespace

Expectations::Expectations(const std::vector<std::string>& patterns) : sources_(patterns) {
    for (const std::string& p : patterns) {
        try {
            patterns_.emplace_back(p, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            throw UsageError("--expect \"" + p + "\" is not a regular expression (" + e.what() +
                             ")");
        }
    }
}

// Each match consumes the text up to its end, so the next pattern is looked
// for in what follows it.
bool Expectations::feed(const char* data, size_t size) {
    if (done()) return true;
    window_.append(data, size);
    std::smatch m;
    while (!done() && std::regex_search(window_, m, patterns_[next_])) {
        window_.erase(0, static_cast<size_t>(m.position(0) + m.length(0)));
        ++next_;
    }
    if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
    return done();
}

} // namespace tool
