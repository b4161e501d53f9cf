// The runtime's own view of classes: what a class object's SOMClass part
// points to, and the helpers the runtime's files share.
#pragma once

#include "stubs.h"

#include <som.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace somrt {

// Each class's part of an instance starts at this alignment.
constexpr uint32_t kPartAlign = alignof(std::max_align_t);
constexpr uint32_t kHeaderSize = sizeof(SOMAny);

constexpr uint32_t alignPart(uint32_t offset) {
    return (offset + kPartAlign - 1) / kPartAlign * kPartAlign;
}

struct ClassInfo;

// SOMClass's part of a class object: one word, the class's information.
struct SOMClassPart {
    ClassInfo* info;
};
constexpr uint32_t kClassPartOffset = alignPart(kHeaderSize);
constexpr uint32_t kClassInstanceSize = kClassPartOffset + sizeof(SOMClassPart);

struct MethodRecord {
    std::string name;
    somId nameId;
    somId descriptor;
    somMethodPtr method; // the implementation given when the method was added
    somMethodPtr redispatchStub;
    somMethodPtr applyStub;
    uint32_t index; // token - 1
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using MethodsByName =
    std::unordered_map<std::string, const MethodRecord*, StringHash, std::equal_to<>>;

// Written only while the class is built (before somClassReady), read after.
struct ClassInfo {
    std::string name;
    SOMClass* self = nullptr;
    SOMClass* parent = nullptr;
    int32_t major = 0;
    int32_t minor = 0;
    uint32_t partOffset = 0;             // this class's part within an instance
    uint32_t instanceSize = 0;           // header and every part up to this class's
    std::vector<somMethodPtr> entries;   // the method table being built
    std::deque<MethodRecord> introduced; // methods this class added (stable addresses)
    MethodsByName byName;                // every method the class has, inherited included
    somMethodTab* mtab = nullptr;        // the finished table of the class's instances
    void* classData = nullptr;
    std::string file; // library holding the class; set under the registry lock
    std::atomic<bool> ready{false};
};

inline ClassInfo* infoOf(SOMClass* cls) {
    if (!cls) return nullptr;
    return reinterpret_cast<SOMClassPart*>(reinterpret_cast<char*>(cls) + kClassPartOffset)->info;
}
inline void setInfo(SOMClass* cls, ClassInfo* info) {
    reinterpret_cast<SOMClassPart*>(reinterpret_cast<char*>(cls) + kClassPartOffset)->info = info;
}
inline SOMClass* classOf(SOMObject* obj) {
    return obj->mtab->classObject;
}

inline somMToken tokenOf(uint32_t index) {
    return reinterpret_cast<somMToken>(uintptr_t{index} + 1);
}
inline somDToken dataTokenOf(uint32_t offset) {
    return reinterpret_cast<somDToken>(uintptr_t{offset} + 1);
}

// Reports through the replaceable error procedure.
void report(int32_t code, const char* file, int32_t line);

// Class building, shared by the bootstrap and the SOMClass methods.
bool initClass(ClassInfo* info, const char* name, SOMClass* parent, uint32_t partSize,
               int32_t maxStaticMethods, int32_t major, int32_t minor);
somMToken addMethod(ClassInfo* info, somId name, somId descriptor, somMethodPtr method,
                    somMethodPtr redispatchStub, somMethodPtr applyStub);
bool overrideMethod(ClassInfo* info, std::string_view name, somMethodPtr method);
bool finishTable(ClassInfo* info);
const MethodRecord* findMethod(ClassInfo* info, std::string_view name);
bool descendsFrom(SOMClass* cls, SOMClass* ancestor);

// The shared library that holds an address, or "" when unknown.
std::string libraryOf(const void* address);

// The class manager's registry.
void registerClass(SOMClass* cls);
SOMClass* findRegistered(std::string_view name, int32_t major, int32_t minor);
const char* registeredFile(std::string_view name, int32_t major, int32_t minor);
void setFileIfUnknown(SOMClass* cls, const std::string& file);

// Starts the runtime once.
void ensureEnvironment();

// The methods of the runtime's own classes.
SOMObject* classNew(SOMClass* cls);
void registerObjectMethods(ClassInfo* info);
void registerClassMethods(ClassInfo* info);
void registerManagerMethods(ClassInfo* info);

// Adds one of the runtime's methods and stores its token in the class data.
// Its apply stub resolves the token through the object's table, so overrides run.
template <auto* ClassData, auto Token, typename Fn>
void add(ClassInfo* info, const char* name, Fn method) {
    using Stub = ApplyStub<Fn, ClassData, Token>;
    ClassData->*Token = addMethod(info, somIdFromString(name), somIdFromString("----"),
                                  SOM_METHOD(method), nullptr, SOM_METHOD(&Stub::apply));
}

} // namespace somrt
