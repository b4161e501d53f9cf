// The configuration file of comport term: named profiles, each a set of
// the terminal's options and the device to open or a rule to find it by.
//
//   # a comment, on a line of its own
//   [default]              every session starts from these
//   escape = b
//
//   [ftdi]                 comport term @ftdi
//   match = 0403:6001
//   baud = 9600
//   echo = yes
//
// A key is a long option of comport term without its dashes, or "device"
// (the PORT); a value is what the option takes, "yes" or "no" for an
// option that takes none, and may be put in double quotes to keep spaces
// at its ends. What the keys mean is the terminal's business: this file
// reads the syntax, layers [default] under a profile and names the line of
// every mistake.
#pragma once

#include "command_line.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tool {

// A mistake in the configuration file, "FILE:LINE: what": exit status 2,
// as a wrong command line, without the pointer to --help.
struct ConfigError : RefusedInput {
    using RefusedInput::RefusedInput;
};

// The file may have been written by someone else (its owner, its mode or
// ACL, a directory on its path): a ConfigError that a run naming no
// profile only mentions, and goes on without the file.
struct UnsafeConfig : ConfigError {
    using ConfigError::ConfigError;
};

struct ProfileEntry {
    std::string key;
    std::string value;
    int line = 0;
};

struct Profile {
    std::string name;
    int line = 0; // of its [name]
    std::vector<ProfileEntry> entries;

    const ProfileEntry* find(std::string_view key) const;
};

class ProfileFile {
  public:
    // Reads the syntax of a file's text; a ConfigError at the first mistake.
    static ProfileFile parse(std::string_view text, const std::string& path);
    // Reads the file at path: nothing when there is none; a ConfigError when
    // it is not a regular file, another user may write it, it cannot be
    // read or it is malformed.
    static std::optional<ProfileFile> load(const std::string& path);

    const std::string& path() const { return path_; }
    const std::vector<Profile>& profiles() const { return profiles_; }
    const Profile* find(std::string_view name) const;

    // What a session with the profile (or with none) starts from: the
    // entries of [default], then the profile's, to be applied in that order
    // (so a key the profile sets again wins). A profile's "device" or
    // "match" leaves out [default]'s.
    std::vector<ProfileEntry> settingsFor(const Profile* profile) const;

    // Applies entries one by one. apply returns false for a key it does
    // not know and throws a UsageError for a value it refuses; both become
    // a ConfigError naming the entry's line.
    using Apply = std::function<bool(std::string_view key, std::string_view value)>;
    void apply(const std::vector<ProfileEntry>& entries, const Apply& apply) const;

    [[noreturn]] void fail(int line, const std::string& what) const;

  private:
    std::string path_;
    std::vector<Profile> profiles_;
    std::unordered_map<std::string, size_t> index_; // a profile's name: its place in profiles_
};

inline constexpr std::string_view kDefaultProfile = "default";

// $XDG_CONFIG_HOME/comport/config, else ~/.config/comport/config; empty
// when neither the variable nor a home directory says where.
std::string configPath();

// yes/no, on/off, true/false, 1/0, in any case; nothing for anything else.
std::optional<bool> parseYesNo(std::string_view text);

} // namespace tool
