// Identifiers: the address of a pointer to the text. somIdFromString interns
// texts, so equal texts give the same identifier for the life of the process.
#include "internal.h"

#include <cstring>
#include <mutex>

namespace {

struct IdTable {
    std::mutex lock;
    std::unordered_map<std::string, char**, somrt::StringHash, std::equal_to<>> ids;
};

IdTable& idTable() {
    static IdTable* table = new IdTable; // lives for the process: ids are never freed
    return *table;
}

} // namespace

extern "C" {

somId somIdFromString(const char* text) {
    if (!text) return nullptr;
    IdTable& table = idTable();
    std::lock_guard guard(table.lock);
    auto found = table.ids.find(std::string_view(text));
    if (found != table.ids.end()) return found->second;
    auto inserted = table.ids.emplace(text, nullptr).first;
    // The identifier cell points at the map key's text, which never moves.
    inserted->second = new char*(const_cast<char*>(inserted->first.c_str()));
    return inserted->second;
}

const char* somStringFromId(somId id) {
    return id ? *id : nullptr;
}

int32_t somCompareIds(somId a, somId b) {
    if (a == b) return 1;
    if (!a || !b || !*a || !*b) return 0;
    return std::strcmp(*a, *b) == 0 ? 1 : 0;
}

} // extern "C"
