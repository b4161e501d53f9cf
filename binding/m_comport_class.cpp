// The M_ComPort metaclass: its exported class-data records, its one method
// clsQueryModuleHandle, and M_ComPortNewClass, which builds it once.
#include "stubs.h"

#include <comport.h>

#include "os_services.h"

#include <atomic>

extern "C" {
M_ComPortClassDataStructure M_ComPortClassData;
M_ComPortCClassDataStructure M_ComPortCClassData;
// The same records under their historical names. Weak aliases, so that a
// program holding a copy of a record (a copy relocation) gets both names on
// that one copy, which is the one the library fills.
SOMEXTERN_API extern M_ComPortClassDataStructure _M_ComPortClassData
    __attribute__((weak, alias("M_ComPortClassData")));
SOMEXTERN_API extern M_ComPortCClassDataStructure _M_ComPortCClassData
    __attribute__((weak, alias("M_ComPortCClassData")));
}

namespace {

constexpr const char* kFile = binding::baseName(__FILE__);
constexpr int32_t kMajorVersion = M_ComPort_MajorVersion;
constexpr int32_t kMinorVersion = M_ComPort_MinorVersion;

enum : int32_t { kBadVersion = 20079, kNoClassManager = 20149, kNoParent = 20219 };

SOMClassMgr* classManager() {
    return std::atomic_ref<SOMClassMgr*>(SOMClassMgrObject).load(std::memory_order_acquire);
}

// The module handle of the library holding ComPort, once found.
HMODULE moduleHandleCache;

int32_t clsQueryModuleHandle(SOMClass* somSelf) {
    (void)somSelf; // the answer is the same for every instance of the metaclass
    if (SOM_TraceLevel > 0)
        somPrintf("\"%s\": %d:\tIn %s:%s \n", kFile, __LINE__, "M_ComPort",
                  "KvComPortM_clsQueryModuleHandle");
    std::atomic_ref<HMODULE> cache(moduleHandleCache);
    if (HMODULE cached = cache.load(std::memory_order_acquire)) return int32_t(cached);

    const char* file = SOMClassMgr_somLocateClassFile(classManager(), somIdFromString("ComPort"),
                                                      ComPort_MajorVersion, ComPort_MinorVersion);
    if (!file) return 0; // nothing to look up; the next call tries again
    HMODULE found = 0;
    DosQueryModuleHandle(file, &found);
    if (found) cache.store(found, std::memory_order_release);
    return int32_t(cache.load(std::memory_order_acquire));
}

constinit char* nameText = const_cast<char*>("clsQueryModuleHandle");
constinit char* descriptorText = const_cast<char*>("----");
constexpr somId nameId = &nameText;
constexpr somId descriptorId = &descriptorText;

using Stubs = binding::MethodStubs<decltype(&clsQueryModuleHandle), &M_ComPortClassData,
                                   &M_ComPortClassDataStructure::clsQueryModuleHandle, &nameId>;

const binding::StaticMethod kRegistration[] = {
    {&M_ComPortClassData.clsQueryModuleHandle, &nameId, &descriptorId,
     reinterpret_cast<somMethodPtr>(&clsQueryModuleHandle),
     reinterpret_cast<somMethodPtr>(&Stubs::redispatch),
     reinterpret_cast<somMethodPtr>(&Stubs::apply)},
};

SOMClass* classUnderConstruction;

SOMClass* builtClass() {
    return std::atomic_ref<SOMClass*>(M_ComPortClassData.classObject)
        .load(std::memory_order_acquire);
}

void constructMetaclass(SOMClass* parent, SOMClass* metaclass) {
    SOMClass* cls = SOMClass_somNew(metaclass);
    classUnderConstruction = cls;
    if (!cls) return; // reported by the runtime
    SOMClass_somInitClass(cls, "M_ComPort", parent, 0, int32_t(std::size(kRegistration)),
                          kMajorVersion, kMinorVersion);
    M_ComPortCClassData.instanceDataToken = SOMClass_somGetInstanceToken(cls);
    for (const binding::StaticMethod& entry : kRegistration)
        *entry.token =
            SOMClass_somAddStaticMethod(cls, *entry.name, *entry.descriptor, entry.method,
                                        entry.redispatchStub, entry.applyStub);
    M_ComPortCClassData.parentMtab = SOMClass_somGetPClsMtab(cls);
    SOMClass_somSetClassData(cls, &M_ComPortClassData);
    SOMClass_somClassReady(cls);
    std::atomic_ref<SOMClass*>(M_ComPortClassData.classObject)
        .store(classUnderConstruction, std::memory_order_release);
}

} // namespace

extern "C" SOMClass* M_ComPortNewClass(int32_t majorVersion, int32_t minorVersion) {
    if ((majorVersion != 0 && majorVersion != kMajorVersion) || minorVersion > kMinorVersion) {
        somPrintf("M_ComPortNewClass: Error, bad version numbers.\n");
        SOMError(kBadVersion, kFile, __LINE__);
    }
    if (SOMClass* cls = builtClass()) return cls;

    if (!classManager()) {
        somEnvironmentNew();
        if (!classManager()) {
            SOMError(kNoClassManager, kFile, __LINE__);
            return nullptr;
        }
    }

    SOMClassNewClass(1, 1);
    SOMClass* parent = SOMClassMgr_somFindClass(classManager(), somIdFromString("SOMClass"), 1, 1);
    if (!parent) {
        SOMError(kNoParent, kFile, __LINE__);
        return nullptr;
    }
    // The metaclass's own class is the class of SOMClass.
    SOMClass* metaclass = parent->mtab->classObject;

    somConstructClass(&constructMetaclass, parent, metaclass, &classUnderConstruction);
    return builtClass();
}
