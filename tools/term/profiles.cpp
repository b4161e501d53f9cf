#include "term/profiles.h"

#include "io/printable.h"

#include <cstdio>

namespace tool {

namespace {

// One entry as the option of its name; false for a key that is none.
bool applySetting(TermOptions& o, std::string_view key, std::string_view value) {
    if (key == "device") {
        if (value.empty() || value[0] == '@')
            throw UsageError("device wants a PORT, not \"" + std::string(value) + "\"");
        o.port = std::string(value);
        o.match.reset();
        return true;
    }
    const TermOption* option = findTermOption(key);
    if (!option || option->name == "help") return false;
    if (const std::string error = applyTermOption(o, key, value); !error.empty())
        throw UsageError(error);
    return true;
}

ProfileFile::Apply applyingTo(TermOptions& o) {
    return
        [&o](std::string_view key, std::string_view value) { return applySetting(o, key, value); };
}

} // namespace

// Each section on its own, so that a mistake is found wherever it is.
void checkTermProfiles(const ProfileFile& file) {
    for (const Profile& p : file.profiles()) {
        TermOptions scratch;
        file.apply(p.entries, applyingTo(scratch));
    }
}

TermOptions termOptionsWithProfiles(Args args) {
    const TermOptions commandLine = parseTermOptions(args);
    if (commandLine.help) return commandLine; // no file needed for the help
    const std::string path = configPath();
    const std::optional<std::string>& name = commandLine.profile;
    std::optional<ProfileFile> file;
    try {
        if (!path.empty()) file = ProfileFile::load(path);
    } catch (const UnsafeConfig& unsafe) {
        // Only a run that names a profile needs the file; the others go on
        // without it, and say so.
        if (name) throw;
        std::fprintf(stderr, "comport term: %s (ignored)\n", unsafe.what());
    }
    const Profile* profile = nullptr;
    if (file) {
        checkTermProfiles(*file);
        if (name && !(profile = file->find(*name)))
            throw ConfigError(printable("no profile [" + *name + "] in " + path));
    } else if (name) {
        throw ConfigError(printable("no profile [" + *name + "]: ") +
                          (path.empty() ? std::string("no home directory to find the file in")
                                        : "there is no " + path));
    }
    TermOptions o;
    if (file) file->apply(file->settingsFor(profile), applyingTo(o));
    parseTermOptions(args, o);
    return o;
}

} // namespace tool
