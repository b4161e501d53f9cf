/*
 * Answers questions about shared libraries: the dynamic linker tells which file a loaded one came
 * from, and objdump and nm tell its names and symbols. The two parsers run their tool through one
 * shell helper that collects its standard output, then split each line into blank-separated
 * fields. A tool that cannot run gives empty text, so they return empty results and do not throw.
 */
#include "library_symbols.h"

#include <dlfcn.h>
#include <link.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>

namespace testsupport {

std::string loadedLibrary(const char* soname) {
    // RTLD_NOLOAD gives a handle only when the library is already resident, so asking does not
    // load it. The handle still counts as a reference, hence the dlclose once the path has been
    // copied out of the link map.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return {};
    link_map* map = nullptr;
    std::string path;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    dlclose(handle);
    return path;
}

std::string runCommand(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return {};
    std::string out;
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0)
        out.append(chunk.data(), n);
    return out;
}

std::string soname(const std::string& library) {
    std::istringstream lines(runCommand("objdump -p '" + library + "'"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key, value;
        fields >> key >> value;
        if (key == "SONAME") return value;
    }
    return {};
}

std::map<std::string, std::string> definedSymbols(const std::string& library) {
    std::istringstream lines(
        runCommand("nm -D --defined-only --with-symbol-versions '" + library + "'"));
    std::map<std::string, std::string> symbols;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty() || type == "A") continue; // a version node's own symbol
        std::string version;
        if (auto at = name.find('@'); at != std::string::npos) {
            // Skips one or two signs: both foo@V1 and foo@@V1 give the version V1 and, after the
            // erase, the name foo.
            version = name.substr(name.find_first_not_of('@', at));
            name.erase(at);
        }
        symbols[name] = version;
    }
    return symbols;
}

} // namespace testsupport
