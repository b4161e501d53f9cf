// Command-line reading shared by the subcommands, and the two ways a
// subcommand fails: a usage error (exit 2) and a runtime failure (exit 1).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tool {

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// The command line is wrong: reported with a pointer to --help, exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The input is wrong in a way --help would not mend (a line of the profile
// file, a log file that may not be written): exit 2, the message alone.
struct RefusedInput : UsageError {
    using UsageError::UsageError;
};

// Something went wrong while working: reported as "comport: <what>", exit 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Walks the arguments of one subcommand. Options are "--name", "--name=value"
// or "--name value", and short ones "-x", "-xvalue" or "-x value", or
// flags bundled as getopt takes them ("-cq", "-cb9600": see nextBundled);
// "-h" is "--help"; anything not starting with "-" is a positional argument.
class ArgReader {
  public:
    explicit ArgReader(std::span<const std::string_view> args) : args_(args) {}

    bool done() const { return next_ >= args_.size(); }
    // Consumes the next argument. True when it is an option: name() then
    // holds it ("--baud", "-b"); false for a positional, whose text is in name().
    bool next();
    std::string_view name() const { return name_; }
    // The current option's value: the part after "=", or the next argument.
    std::string_view value();
    // For options without a value: refuses "--flag=value".
    void noValue() const;
    // True when the current option came with "=value".
    bool hasInlineValue() const { return hasInlineValue_; }
    // For a short flag given with more letters after it ("-cq"): the next
    // letter becomes the current option, the rest its inline value.
    void nextBundled();
    // Fails with "unknown option" for the current option.
    [[noreturn]] void unknown() const;

  private:
    std::span<const std::string_view> args_;
    size_t next_ = 0;
    std::string name_;
    std::string_view inlineValue_;
    bool hasInlineValue_ = false;
};

// A decimal number in [min, max]; a UsageError naming the option otherwise.
uint32_t parseNumber(std::string_view text, std::string_view option, uint32_t min, uint32_t max);

} // namespace tool
