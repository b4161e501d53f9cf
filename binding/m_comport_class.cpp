// The M_ComPort metaclass: its exported class-data records, its one method
// clsQueryModuleHandle, and M_ComPortNewClass, which builds it once.
#include "class_building.h"

#include <comport.h>

#include "os_services.h"

#include <atomic>

BINDING_CLASS_DATA_RECORDS(M_ComPort)

namespace {

constexpr const char* kFile = somrt::baseName(__FILE__);
constexpr int32_t kMajorVersion = M_ComPort_MajorVersion;
constexpr int32_t kMinorVersion = M_ComPort_MinorVersion;

// The module handle of the library holding ComPort, once found.
HMODULE moduleHandleCache;

int32_t clsQueryModuleHandle(SOMClass* somSelf) {
    (void)somSelf; // the answer is the same for every instance of the metaclass
    if (SOM_TraceLevel > 0)
        somPrintf("\"%s\": %d:\tIn %s:%s \n", kFile, __LINE__, "M_ComPort",
                  "KvComPortM_clsQueryModuleHandle");
    std::atomic_ref<HMODULE> cache(moduleHandleCache);
    if (HMODULE cached = cache.load(std::memory_order_acquire)) return int32_t(cached);

    const char* file =
        SOMClassMgr_somLocateClassFile(binding::classManager(), somIdFromString("ComPort"),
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

using Stubs = somrt::MethodStubs<decltype(&clsQueryModuleHandle), &M_ComPortClassData,
                                 &M_ComPortClassDataStructure::clsQueryModuleHandle, &nameId>;

const binding::StaticMethod kRegistration[] = {
    {&M_ComPortClassData.clsQueryModuleHandle, &nameId, &descriptorId,
     SOM_METHOD(&clsQueryModuleHandle), SOM_METHOD(&Stubs::redispatch), SOM_METHOD(&Stubs::apply)},
};

// Its metaclass is the class of SOMClass.
constexpr binding::ClassDescription kClass = {
    "M_ComPort",
    kFile,
    kMajorVersion,
    kMinorVersion,
    0,
    {"SOMClass", &SOMClassNewClass, 1, 1, binding::kNoParent},
    binding::kClassOfParent,
    kRegistration,
    binding::recordsOf(M_ComPortClassData, M_ComPortCClassData),
    {}};

} // namespace

extern "C" SOMClass* M_ComPortNewClass(int32_t majorVersion, int32_t minorVersion) {
    return binding::ClassBuilder<kClass>::newClass(majorVersion, minorVersion, __LINE__);
}
