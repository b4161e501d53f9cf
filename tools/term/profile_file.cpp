#include "term/profile_file.h"

#include "io/printable.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>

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

// The ways a file or directory may be written by someone other than the
// user (and root), in words; empty when there is none.
//
// Without an ACL that is the mode's other bit, and its group bit when the
// group has a member other than the user. With one (the xattr
// system.posix_acl_access, read directly: no libacl), every named user and
// group entry with write counts, through the mask.
bool groupHasOthers(gid_t gid) {
    const uid_t me = ::geteuid();
    const passwd* self = ::getpwuid(me);
    const std::string myName = self ? self->pw_name : "";
    if (const group* g = ::getgrgid(gid))
        for (char** m = g->gr_mem; m && *m; ++m)
            if (myName != *m) return true;
    bool others = false;
    ::setpwent();
    while (const passwd* pw = ::getpwent())
        if (pw->pw_gid == gid && pw->pw_uid != me && pw->pw_uid != 0) {
            others = true;
            break;
        }
    ::endpwent();
    return others;
}

std::string othersWhoMayWrite(const std::string& path, const struct stat& st) {
    // The layout of system.posix_acl_access: a 4-byte version, then entries
    // of a 2-byte tag, 2-byte permissions and 4-byte id, little-endian.
    enum : uint16_t { kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 16, kOther = 32 };
    constexpr uint16_t kWrite = 2;
    unsigned char acl[4 + 8 * 64];
    const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
    if (n < 4 + 8) {
        if (st.st_mode & S_IWOTH) return "other users may write it";
        if ((st.st_mode & S_IWGRP) && groupHasOthers(st.st_gid))
            return "group " + std::to_string(st.st_gid) + "'s other members may write it";
        return {};
    }
    const auto u16 = [&](size_t at) { return static_cast<uint16_t>(acl[at] | acl[at + 1] << 8); };
    const auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(acl[at]) | static_cast<uint32_t>(acl[at + 1]) << 8 |
               static_cast<uint32_t>(acl[at + 2]) << 16 | static_cast<uint32_t>(acl[at + 3]) << 24;
    };
    const size_t count = (static_cast<size_t>(n) - 4) / 8;
    uint16_t mask = 7;
    for (size_t i = 0; i < count; ++i)
        if (u16(4 + 8 * i) == kMask) mask = u16(4 + 8 * i + 2);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = 4 + 8 * i;
        const uint16_t tag = u16(at), perm = u16(at + 2);
        const uint32_t id = u32(at + 4);
        if (tag == kOther && (perm & kWrite)) return "other users may write it";
        if (!(perm & mask & kWrite)) continue;
        if (tag == kUser && id != ::geteuid() && id != 0)
            return "an ACL lets user " + std::to_string(id) + " write it";
        if (tag == kGroup && groupHasOthers(static_cast<gid_t>(id)))
            return "an ACL lets group " + std::to_string(id) + " write it";
        if (tag == kGroupObj && groupHasOthers(st.st_gid))
            return "group " + std::to_string(st.st_gid) + "'s other members may write it";
    }
    return {};
}

// The owner and root may write it; root may own it.
void checkSafe(const struct stat& st, const ProfileFile& file) {
    if (!S_ISREG(st.st_mode)) file.fail(0, "not a regular file");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw UnsafeConfig(file.path() + ": owned by another user (uid " +
                           std::to_string(st.st_uid) +
                           "); a profile chooses devices and files, so only yours is read");
    const std::string writers = othersWhoMayWrite(file.path(), st);
    if (!writers.empty())
        throw UnsafeConfig(file.path() + ": " + writers +
                           "; a profile chooses devices and files, so it is not read (" +
                           (writers.starts_with("an ACL") ? "setfacl -b " : "chmod go-w ") +
                           file.path() + ")");
}

// Every directory the file is reached through, up to the user's home (not
// itself) or /: owned by the user or root, and written by no one else
// unless sticky (as /tmp, where nobody may replace what is the user's).
void checkDirectories(const std::string& path, const ProfileFile& file) {
    const char* homeVar = std::getenv("HOME");
    const std::string home = homeVar && homeVar[0] == '/' ? homeVar : "";
    std::string dir = path;
    for (;;) {
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) return;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        if (!home.empty() && (dir == home || dir + "/" == home)) return;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return;
        if (st.st_uid != ::geteuid() && st.st_uid != 0)
            throw UnsafeConfig(file.path() + ": the directory " + dir + " belongs to user " +
                               std::to_string(st.st_uid) +
                               ", who could put another file in its place; not read");
        const std::string writers = othersWhoMayWrite(dir, st);
        if (!writers.empty() && !(st.st_mode & S_ISVTX))
            throw UnsafeConfig(file.path() + ": the directory " + dir + ": " + writers +
                               ", so another file could be put in its place; not read");
        if (dir == "/") return;
    }
}

} // namespace

const ProfileEntry* Profile::find(std::string_view key) const {
    for (const ProfileEntry& e : entries)
        if (e.key == key) return &e;
    return nullptr;
}

// The file's own text may hold control bytes or bytes that are not UTF-8:
// they are shown as \xHH, as comport list shows a device's.
void ProfileFile::fail(int line, const std::string& what) const {
    throw ConfigError(
        printable(path_ + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what));
}

// One pass, each line looked at once; profiles and keys are found in maps,
// so a file of the largest size taken reads in linear time.
ProfileFile ProfileFile::parse(std::string_view text, const std::string& path) {
    ProfileFile file;
    file.path_ = path;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3); // a UTF-8 byte order mark
    std::unordered_map<std::string, int> keyLines;               // of the profile being read
    int whereLine = 0;                                           // its device or match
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
            file.index_.emplace(std::string(name), file.profiles_.size());
            file.profiles_.push_back({std::string(name), line, {}});
            keyLines.clear();
            whereLine = 0;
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
        const auto [before, fresh] = keyLines.emplace(std::string(key), line);
        if (!fresh)
            file.fail(line, "\"" + std::string(key) + "\" is already set at line " +
                                std::to_string(before->second));
        if (isWhere(key)) {
            if (whereLine)
                file.fail(line, "device and match in one profile (line " +
                                    std::to_string(whereLine) + "): give one of them");
            whereLine = line;
        }
        file.profiles_.back().entries.push_back({std::string(key), std::string(value), line});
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
    checkDirectories(path, named);
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) && path != resolved) checkDirectories(resolved, named);
    return parse(readAll(fd, named), path);
}

const Profile* ProfileFile::find(std::string_view name) const {
    const auto at = index_.find(std::string(name));
    return at == index_.end() ? nullptr : &profiles_[at->second];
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
