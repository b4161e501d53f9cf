/*
 * Splits arguments into a current option or positional, then lets the caller pull its value.
 * next() must run first, and only while done() is false; value(), noValue() and nextBundled() then
 * work on the state it left. Inline values are views into the caller's argument text, which must
 * outlive them.
 */
#include "command_line.h"

#include <charconv>

namespace tool {

bool ArgReader::next() {
    std::string_view arg = args_[next_++];
    hasInlineValue_ = false;
    inlineValue_ = {};
    // A lone "-" is too short for an option and counts as positional.
    if (arg.size() < 2 || arg[0] != '-') {
        name_ = std::string(arg);
        return false;
    }
    if (arg == "-h") {
        name_ = "--help";
        return true;
    }
    if (arg.substr(0, 2) != "--") {
        // A short option: "-b", or "-b9600" with its value.
        name_ = std::string(arg.substr(0, 2));
        if (arg.size() > 2) {
            inlineValue_ = arg.substr(2);
            hasInlineValue_ = true;
        }
        return true;
    }
    if (arg == "--") throw UsageError("unknown option --");
    const size_t eq = arg.find('=');
    if (eq != std::string_view::npos) {
        inlineValue_ = arg.substr(eq + 1);
        hasInlineValue_ = true;
        arg = arg.substr(0, eq);
    }
    name_ = std::string(arg);
    return true;
}

void ArgReader::nextBundled() {
    // Needs a non-empty inline value: after "-cq" the name becomes "-q" and nothing stays inline.
    name_ = std::string("-") + inlineValue_[0];
    inlineValue_ = inlineValue_.substr(1);
    hasInlineValue_ = !inlineValue_.empty();
}

std::string_view ArgReader::value() {
    if (hasInlineValue_) return inlineValue_;
    if (done()) throw UsageError(std::string(name_) + " needs a value");
    // Taken as it stands, even if it begins with "-"; a second call would consume another
    // argument.
    return args_[next_++];
}

void ArgReader::noValue() const {
    if (hasInlineValue_) throw UsageError(std::string(name_) + " takes no value");
}

void ArgReader::unknown() const {
    throw UsageError("unknown option " + std::string(name_));
}

uint32_t parseNumber(std::string_view text, std::string_view option, uint32_t min, uint32_t max) {
    // With 64 bits, 4294967296 fails the max test instead of wrapping to 0.
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
        throw UsageError(std::string(option) + " wants a number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
    return static_cast<uint32_t>(value);
}

} // namespace tool
