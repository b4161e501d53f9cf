// The steps that building ComPort and building M_ComPort share: the version
// check, starting the runtime, and filling in a class that the runtime has
// just created. Each call on a class object is a dispatched call through
// the SOMClass tokens, after a class check (the SOMClass_* calls of som.h).
#pragma once

#include "../platform/som/stubs.h"

#include <som.h>

#include <atomic>
#include <cstdint>
#include <span>

namespace binding {

enum : int32_t {
    kBadVersion = 20079,
    kNoClassManager = 20149,
    kNoParent = 20219,
    kNoMetaclass = 20229
};

// Refused version numbers (major neither 0 nor ours, or a minor above ours,
// compared signed) are printed and reported; the caller goes on regardless.
inline void checkVersion(const char* refusal, int32_t major, int32_t minor, int32_t ourMajor,
                         int32_t ourMinor, const char* file, int32_t line) {
    if ((major != 0 && major != ourMajor) || minor > ourMinor) {
        somPrintf("%s", refusal);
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
    somMethodTab** parentMtab; // words of the exported C class-data record
    somDToken* instanceDataToken;
};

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

} // namespace binding
