// The in-process device table: names registered by the program (a path for
// a name, or an in-process virtual device), consulted before the
// environment and the defaults.
#include "io/names.h"
#include "os_services.h"
#include "services/guarded.h"
#include "services/immortal.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace os::detail {

namespace {

std::mutex tableMutex;
std::map<std::string, ResolvedName>& table() {
    static Immortal<std::map<std::string, ResolvedName>> map;
    return map.value;
}

bool parseComNumber(const std::string& name, unsigned long& n) {
    if (name.size() < 4 || name.size() > 13) return false;
    for (size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
    if (!std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    n = std::stoul(name.substr(3));
    return n >= 1 && n <= 0x7FFFFFFF;
}

APIRET registerEntry(const char* name, ResolvedName entry, bool remove) {
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    return guarded([&] {
        std::string key = normaliseDeviceName(name);
        std::lock_guard lock(tableMutex);
        if (remove)
            table().erase(key);
        else
            table()[key] = std::move(entry);
        return APIRET(NO_ERROR);
    });
}

} // namespace

// COM names compare by number ("com01" is COM1); other names by letters,
// ignoring case.
std::string normaliseDeviceName(const std::string& name) {
    unsigned long n = 0;
    if (parseComNumber(name, n)) return "COM" + std::to_string(n);
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return key;
}

bool comNumber(const std::string& name, unsigned long& n) {
    return parseComNumber(name, n);
}

bool lookupRegistered(const std::string& key, ResolvedName& out) {
    std::lock_guard lock(tableMutex);
    auto it = table().find(key);
    if (it == table().end()) return false;
    out = it->second;
    return true;
}

} // namespace os::detail

using namespace os::detail;

extern "C" APIRET OsRegisterDriver(const char* name, const OsDriver* driver, void* device) {
    // Refused before the registration exists: a refusal must not release
    // the device, which the caller still owns.
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    ResolvedName entry;
    bool remove = driver == nullptr;
    if (!remove) {
        if (!driver->open || !driver->close || !driver->read || !driver->write || !driver->ioctl)
            return ERROR_INVALID_PARAMETER;
        entry.driver.reset(new DriverRegistration{*driver, device});
    }
    return registerEntry(name, std::move(entry), remove);
}

extern "C" APIRET OsRegisterDevicePath(const char* name, const char* path) {
    return guarded([&] {
        ResolvedName entry;
        bool remove = !path || !*path;
        if (!remove) entry.path = path;
        return registerEntry(name, std::move(entry), remove);
    });
}

extern "C" BOOL32 OsParseComName(const char* name, uint32_t* number) {
    unsigned long n = 0;
    if (!name || !parseComNumber(name, n)) return 0;
    if (number) *number = static_cast<uint32_t>(n);
    return 1;
}
