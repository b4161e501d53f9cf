// Module handles of the shared libraries loaded in the process.
//
// A module is named by its full path or by its file name; the file name may
// also be given without the "lib" prefix and the ".so..." suffix, in any
// letter case ("Serial" finds libSerial.so), as module names are written
// on systems that name libraries that way. Each library keeps one handle for
// the life of the process.
#include "os_services.h"
#include "services/guarded.h"
#include "services/handle_table.h"
#include "services/threads.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <link.h>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "libSerial.so.1" -> "serial"; "Serial.dll" -> "serial".
std::string moduleStem(const std::string& fileName) {
    std::string s = fileName;
    if (s.rfind("lib", 0) == 0 && s.size() > 3) s = s.substr(3);
    for (const char* suffix : {".so", ".dll", ".DLL"}) {
        auto pos = s.find(suffix);
        if (pos != std::string::npos && pos > 0) {
            s = s.substr(0, pos);
            break;
        }
    }
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> loadedModules() {
    std::vector<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            auto* v = static_cast<std::vector<std::string>*>(out);
            if (info->dlpi_name && *info->dlpi_name) v->push_back(info->dlpi_name);
            return 0;
        },
        &paths);
    std::string exe = executablePath();
    if (!exe.empty()) paths.push_back(exe);
    return paths;
}

std::string realPath(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : path;
}

bool matches(const std::string& wanted, const std::string& path) {
    if (wanted == path) return true;
    if (wanted.find('/') != std::string::npos) return realPath(wanted) == realPath(path);
    std::string base = baseName(path);
    if (wanted == base) return true;
    std::string stem = moduleStem(base);
    return !stem.empty() && moduleStem(wanted) == stem;
}

std::mutex modulesMutex;
std::map<std::string, HMODULE> moduleHandles;

} // namespace

extern "C" {

APIRET DosQueryModuleHandle(const char* moduleName, HMODULE* module) {
    os::detail::suspensionPoint();
    if (!module) return ERROR_INVALID_PARAMETER;
    *module = 0;
    if (!moduleName || !*moduleName) return ERROR_INVALID_NAME;
    return os::detail::guarded([&] {
        std::string wanted = moduleName;
        for (const std::string& path : loadedModules()) {
            if (!matches(wanted, path)) continue;
            std::string key = realPath(path);
            std::lock_guard lock(modulesMutex);
            auto [it, fresh] = moduleHandles.emplace(key, 0);
            if (fresh) it->second = os::detail::nextHandleValue();
            *module = it->second;
            return APIRET(NO_ERROR);
        }
        return APIRET(ERROR_MOD_NOT_FOUND);
    });
}

} // extern "C"
