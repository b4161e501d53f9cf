// How ComPort and M_ComPort are built: one skeleton (ClassBuilder) for the
// version check, starting the runtime, finding the parent and metaclass,
// and filling in a class that the runtime has just created. Each call on a class object is a
// dispatched call through the SOMClass tokens, after a class check (the SOMClass_* calls of som.h).
#pragma once

#include "../platform/som/stubs.h"

#include <som.h>

#include <atomic>
#include <cstdint>
#include <span>

// The exported class-data records of class C, also under their historical
// names. Weak aliases, so that a program holding a copy of a record (a copy
// relocation) gets both names on that one copy, which is the one the
// library fills.
#define BINDING_CLASS_DATA_RECORDS(C)                                                              \
    extern "C" {                                                                                   \
    C##ClassDataStructure C##ClassData;                                                            \
    C##CClassDataStructure C##CClassData;                                                          \
    SOMEXTERN_API extern C##ClassDataStructure _##C##ClassData                                     \
        __attribute__((weak, alias(#C "ClassData")));                                              \
    SOMEXTERN_API extern C##CClassDataStructure _##C##CClassData                                   \
        __attribute__((weak, alias(#C "CClassData")));                                             \
    }

namespace binding {

enum : int32_t {
    kBadVersion = 20079,
    kNoClassManager = 20149,
    kNoParent = 20219,
    kNoMetaclass = 20229
};

// Refused version numbers (major neither 0 nor ours, or a minor above ours,
// compared signed) are printed and reported; the caller goes on regardless.
inline void checkVersion(const char* className, int32_t major, int32_t minor, int32_t ourMajor,
                         int32_t ourMinor, const char* file, int32_t line) {
    if ((major != 0 && major != ourMajor) || minor > ourMinor) {
        somPrintf("%sNewClass: Error, bad version numbers.\n", className);
        SOMError(kBadVersion, file, line);
    }
}

inline SOMClassMgr* classManager() {
    return std::atomic_ref<SOMClassMgr*>(SOMClassMgrObject).load(std::memory_order_acquire);
}

// The class manager, starting the runtime when there is none yet; null (and
// code 20149 reported) when even then there is none.
inline SOMClassMgr* startedClassManager(const char* file, int32_t line) {
    if (!classManager()) somEnvironmentNew();
    SOMClassMgr* manager = classManager();
    if (!manager) SOMError(kNoClassManager, file, line);
    return manager;
}

// One entry of a registration table: six words, in the order the
// construction routine hands them to somAddStaticMethod.
struct StaticMethod {
    somMToken* token;
    const somId* name;
    const somId* descriptor;
    somMethodPtr method;
    somMethodPtr redispatchStub;
    somMethodPtr applyStub;
};

// The class-data records a class fills in while it is built.
struct ClassRecords {
    void* classData;           // the exported class-data record
    SOMClass** classObject;    // its first word
    somMethodTab** parentMtab; // words of the exported C class-data record
    somDToken* instanceDataToken;
};

template <typename Data, typename CData>
constexpr ClassRecords recordsOf(Data& data, CData& cdata) {
    return {&data, &data.classObject, &cdata.parentMtab, &cdata.instanceDataToken};
}

// An inherited method the class replaces with its own.
struct Override {
    const char* name;
    somMethodPtr method;
};

// Initialises a new class, registers its static methods in table order,
// applies its overrides and makes it ready.
inline void buildClass(SOMClass* cls, const char* name, SOMClass* parent, uint32_t instanceSize,
                       std::span<const StaticMethod> methods, int32_t major, int32_t minor,
                       const ClassRecords& records, std::span<const Override> overrides = {}) {
    SOMClass_somInitClass(cls, name, parent, instanceSize, int32_t(methods.size()), major, minor);
    *records.instanceDataToken = SOMClass_somGetInstanceToken(cls);
    for (const StaticMethod& entry : methods)
        *entry.token =
            SOMClass_somAddStaticMethod(cls, *entry.name, *entry.descriptor, entry.method,
                                        entry.redispatchStub, entry.applyStub);
    for (const Override& entry : overrides)
        SOMClass_somOverrideSMethod(cls, somIdFromString(entry.name), entry.method);
    *records.parentMtab = SOMClass_somGetPClsMtab(cls);
    SOMClass_somSetClassData(cls, records.classData);
    SOMClass_somClassReady(cls);
}

// A class the one being built needs first (its parent or its metaclass):
// made through its NewClass, then found by name with the class manager.
struct RequiredClass {
    const char* name;
    SOMClass* (*newClass)(int32_t major, int32_t minor);
    int32_t major, minor;
    int32_t missingCode;       // reported when it cannot be found
    bool parentsClass = false; // instead: the class of the parent (a metaclass's metaclass)
};
inline constexpr RequiredClass kClassOfParent{nullptr, nullptr, 0, 0, 0, true};

// Everything one class's NewClass needs to know of it.
struct ClassDescription {
    const char* name;
    const char* file; // the class's source file, for the error reports
    int32_t major, minor;
    uint32_t instanceSize;
    RequiredClass parent, metaclass;
    std::span<const StaticMethod> methods;
    ClassRecords records;
    std::span<const Override> overrides;
};

// The one NewClass of every class: the version check, then the class built
// once (the parent and metaclass first) and the same class object returned
// by every later call. Errors are reported at line, the caller's own.
template <const ClassDescription& desc>
class ClassBuilder {
  public:
    static SOMClass* newClass(int32_t major, int32_t minor, int32_t line) {
        checkVersion(desc.name, major, minor, desc.major, desc.minor, desc.file, line);
        if (SOMClass* cls = built()) return cls;
        SOMClassMgr* manager = startedClassManager(desc.file, line);
        if (!manager) return nullptr;
        SOMClass* parent = required(manager, desc.parent, line);
        if (!parent) return nullptr;
        SOMClass* metaclass = desc.metaclass.parentsClass ? parent->mtab->classObject
                                                          : required(manager, desc.metaclass, line);
        if (!metaclass) return nullptr;
        somConstructClass(&construct, parent, metaclass, &underConstruction);
        return built();
    }

  private:
    static SOMClass* built() {
        return std::atomic_ref<SOMClass*>(*desc.records.classObject)
            .load(std::memory_order_acquire);
    }

    static SOMClass* required(SOMClassMgr* manager, const RequiredClass& c, int32_t line) {
        c.newClass(c.major, c.minor);
        SOMClass* cls =
            SOMClassMgr_somFindClass(manager, somIdFromString(c.name), c.major, c.minor);
        if (!cls) SOMError(c.missingCode, desc.file, line);
        return cls;
    }

    static void construct(SOMClass* parent, SOMClass* metaclass) {
        SOMClass* cls = SOMClass_somNew(metaclass);
        underConstruction = cls;
        if (!cls) return; // reported by the runtime
        buildClass(cls, desc.name, parent, desc.instanceSize, desc.methods, desc.major, desc.minor,
                   desc.records, desc.overrides);
        std::atomic_ref<SOMClass*>(*desc.records.classObject)
            .store(underConstruction, std::memory_order_release);
    }

    static inline SOMClass* underConstruction = nullptr;
};

} // namespace binding
