#include "term/profile_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

constexpr size_t kMaxFileSize = 1 << 20;

std::string_view trim(std::string_view text) {
    const size_t from = text.find_first_not_of(" \t\r");
    if (from == text.npos) return {};
    return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isWhere(std::string_view key) {
    return key == "device" || key == "match";
}

// Reads all of a regular file's bytes, up to the limit.
std::string readAll(int fd, const ProfileFile& file) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) file.fail(0, std::string("cannot be read (") + std::strerror(errno) + ")");
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxFileSize) file.fail(0, "larger than 1 MiB: not a profile file");
    }
}

// The owner and the owner's own group may write it; root may own it.
void checkSafe(const struct stat& st, const ProfileFile& file) {
    if (!S_ISREG(st.st_mode)) file.fail(0, "not a regular file");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        file.fail(0, "owned by another user (uid " + std::to_string(st.st_uid) +
                         "); a profile chooses devices and files, so only yours is read");
    const bool othersWrite =
        (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid());
    if (othersWrite)
        file.fail(0, "other users may write it; a profile chooses devices and files, so it is "
                     "not read (chmod go-w " +
                         file.path() + ")");
}

} // namespace

const ProfileEntry* Profile::find(std::string_view key) const {
    for (const ProfileEntry& e : entries)
        if (e.key == key) return &e;
    return nullptr;
}

void ProfileFile::fail(int line, const std::string& what) const {
    throw ConfigError(path_ + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                      what);
}

ProfileFile ProfileFile::parse(std::string_view text, const std::string& path) {
    ProfileFile file;
    file.path_ = path;
    int line = 0;
    while (!text.empty()) {
        ++line;
        const size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text = end == text.npos ? std::string_view() : text.substr(end + 1);
        if (raw.find('\0') != raw.npos) file.fail(line, "a NUL byte: not a text file");
        const std::string_view l = trim(raw);
        if (l.empty() || l[0] == '#') continue;

        if (l[0] == '[') {
            if (l.back() != ']')
                file.fail(line, "a profile's line is [name], with nothing after ]");
            const std::string_view name = trim(l.substr(1, l.size() - 2));
            if (name.empty()) file.fail(line, "a profile needs a name between [ and ]");
            for (char c : name)
                if (!isNameChar(c))
                    file.fail(line, "profile name \"" + std::string(name) +
                                        "\": use letters, digits, '-', '_' and '.'");
            if (const Profile* before = file.find(name))
                file.fail(line, "profile [" + std::string(name) + "] already begins at line " +
                                    std::to_string(before->line));
            file.profiles_.push_back({std::string(name), line, {}});
            continue;
        }

        const size_t eq = l.find('=');
        if (eq == l.npos) file.fail(line, "expected [name], key = value or a # comment");
        const std::string_view key = trim(l.substr(0, eq));
        std::string_view value = trim(l.substr(eq + 1));
        if (key.empty()) file.fail(line, "a key is missing before =");
        for (char c : key)
            if (!isKeyChar(c))
                file.fail(line, "\"" + std::string(key) +
                                    "\" is not a key: keys are option names as baud or imap");
        if (file.profiles_.empty())
            file.fail(line, "\"" + std::string(key) +
                                "\" comes before any profile: begin one with [name]");
        if (!value.empty() && value[0] == '"') {
            if (value.size() < 2 || value.back() != '"')
                file.fail(line, "the quote that begins the value is not closed");
            value = value.substr(1, value.size() - 2);
        }
        Profile& profile = file.profiles_.back();
        if (const ProfileEntry* before = profile.find(key))
            file.fail(line, "\"" + std::string(key) + "\" is already set at line " +
                                std::to_string(before->line));
        if (isWhere(key))
            for (const ProfileEntry& e : profile.entries)
                if (isWhere(e.key))
                    file.fail(line, "device and match in one profile (line " +
                                        std::to_string(e.line) + "): give one of them");
        profile.entries.push_back({std::string(key), std::string(value), line});
    }
    return file;
}

std::optional<ProfileFile> ProfileFile::load(const std::string& path) {
    ProfileFile named;
    named.path_ = path;
    // Not blocking on a FIFO planted in its place; a link is followed (the
    // file may live with the user's other dot files), what it leads to is checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        named.fail(0, std::string("cannot be opened (") + std::strerror(errno) + ")");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        named.fail(0, std::string("cannot be read (") + std::strerror(errno) + ")");
    checkSafe(st, named);
    return parse(readAll(fd, named), path);
}

const Profile* ProfileFile::find(std::string_view name) const {
    for (const Profile& p : profiles_)
        if (p.name == name) return &p;
    return nullptr;
}

std::vector<ProfileEntry> ProfileFile::settingsFor(const Profile* profile) const {
    std::vector<ProfileEntry> out;
    const Profile* defaults = find(kDefaultProfile);
    const bool profileSaysWhere =
        profile && (profile->find("device") != nullptr || profile->find("match") != nullptr);
    if (defaults && defaults != profile)
        for (const ProfileEntry& e : defaults->entries)
            if (!(profileSaysWhere && isWhere(e.key))) out.push_back(e);
    if (profile) out.insert(out.end(), profile->entries.begin(), profile->entries.end());
    return out;
}

void ProfileFile::apply(const std::vector<ProfileEntry>& entries, const Apply& apply) const {
    for (const ProfileEntry& e : entries) {
        try {
            if (!apply(e.key, e.value)) fail(e.line, "unknown key \"" + e.key + "\"");
        } catch (const ConfigError&) {
            throw;
        } catch (const UsageError& refused) {
            fail(e.line, refused.what());
        }
    }
}

std::string configPath() {
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory
    // convention says.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/comport/config";
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home) return {};
    return std::string(home) + "/.config/comport/config";
}

// In any case: "Yes", "ON".
std::optional<bool> parseYesNo(std::string_view text) {
    const auto same = [text](std::string_view word) {
        if (text.size() != word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if ((text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]) != word[i])
                return false;
        return true;
    };
    for (std::string_view yes : {"yes", "on", "true", "1"})
        if (same(yes)) return true;
    for (std::string_view no : {"no", "off", "false", "0"})
        if (same(no)) return false;
    return std::nullopt;
}

} // namespace tool
