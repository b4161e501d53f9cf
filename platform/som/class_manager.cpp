// The class manager: starting the runtime, the three classes it is built
// from (SOMObject, SOMClass, SOMClassMgr), class construction, and the
// registry of ready classes by name and version.
#include "internal.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

extern "C" {
// Builds the three basic classes by hand on the first call to an entry point such as
// somEnvironmentNew, then keeps a process-wide table from class name to the classes registered
// under it. Startup makes SOMObject ready before the two classes that inherit from it, publishes
// and registers the class objects, and creates the manager last. Later classes come through
// somConstructClass, which runs the caller's routine under the construction lock and registers the
// result if it is ready. Name lookups share findLocked, which expects the registry lock to be
// held.
SOMClassMgr* SOMClassMgrObject = nullptr;

SOMObjectClassDataStructure SOMObjectClassData;
SOMClassClassDataStructure SOMClassClassData;
// The data token is the part's offset plus one. The null parent table is filled in by
// startEnvironment once SOMObject's table exists.
SOMClassCClassDataStructure SOMClassCClassData = {nullptr,
                                                  somrt::dataTokenOf(somrt::kClassPartOffset)};
SOMClassMgrClassDataStructure SOMClassMgrClassData;
}

namespace somrt {
namespace {

constexpr int32_t kRuntimeMajor = 1;
constexpr int32_t kRuntimeMinor = 1;

// The two mutexes are separate because a construction takes the registry lock several times while
// it runs. The order is construction first, then lock. The construction mutex is recursive so that
// a routine can construct another class, such as its parent, on the same thread.
struct Registry {
    std::mutex lock;
    std::unordered_map<std::string, std::vector<SOMClass*>, StringHash, std::equal_to<>> classes;
    std::recursive_mutex construction; // one class construction at a time
};

Registry& registry() {
    static Registry* r = new Registry; // lives for the process, as the classes do
    return *r;
}

// A class is found when major is 0 or the class's own, and minor is 0 or not
// above the class's (signed: a negative minor asks for any).
bool versionMatches(const ClassInfo* info, int32_t major, int32_t minor) {
    // For a class at 1.1, requests for 1.1, 1.0, 0.0 and 1.-1 match, while 1.2 and 2.0 do not.
    return (major == 0 || major == info->major) && (minor == 0 || minor <= info->minor);
}

// Several classes may share a name; the one registered first among those that match wins. The
// caller must hold r.lock.
SOMClass* findLocked(Registry& r, std::string_view name, int32_t major, int32_t minor) {
    auto found = r.classes.find(name);
    if (found == r.classes.end()) return nullptr;
    for (SOMClass* cls : found->second)
        if (versionMatches(infoOf(cls), major, minor)) return cls;
    return nullptr;
}

// A null id, or an id whose text is null, becomes an empty view, so the lookups never dereference
// null.
std::string_view idText(somId id) {
    return id && *id ? std::string_view(*id) : std::string_view();
}

SOMClass* managerFindClass(SOMClassMgr*, somId name, int32_t major, int32_t minor) {
    return findRegistered(idText(name), major, minor);
}

const char* managerLocateClassFile(SOMClassMgr*, somId name, int32_t major, int32_t minor) {
    return registeredFile(idText(name), major, minor);
}

// Only a finished class may enter the registry, because findRegistered hands out what it finds
// without looking at the ready flag.
void managerRegisterClass(SOMClassMgr*, SOMClass* cls) {
    ClassInfo* info = infoOf(cls);
    if (!info || !info->ready.load(std::memory_order_acquire)) {
        report(SOMERROR_ClassState, __FILE__, __LINE__);
        return;
    }
    registerClass(cls);
}

// A class object made before SOMClass can make one: zeroed, with room for
// SOMClass's part.
SOMClass* bootstrapClassObject(ClassInfo* info) {
    auto* cls = static_cast<SOMClass*>(std::calloc(1, kClassInstanceSize));
    if (!cls) std::abort(); // the runtime cannot start without its classes
    info->self = cls;
    setInfo(cls, info);
    return cls;
}

// The table must be in place before the flag is set: a reader that sees ready with acquire order
// goes on to use mtab.
void makeReady(ClassInfo* info) {
    if (!finishTable(info)) std::abort();
    info->ready.store(true, std::memory_order_release);
}

void startEnvironment() {
    auto* objectInfo = new ClassInfo;
    auto* classInfo = new ClassInfo;
    auto* managerInfo = new ClassInfo;
    SOMClass* objectClass = bootstrapClassObject(objectInfo);
    SOMClass* classClass = bootstrapClassObject(classInfo);
    SOMClass* managerClass = bootstrapClassObject(managerInfo);

    // SOMObject has to be ready before the next two calls, since initClass refuses a parent that
    // is not. The 6, 14 and 3 passed here only reserve table space.
    initClass(objectInfo, "SOMObject", nullptr, 0, 6, kRuntimeMajor, kRuntimeMinor);
    registerObjectMethods(objectInfo);
    makeReady(objectInfo);

    initClass(classInfo, "SOMClass", objectClass, sizeof(SOMClassPart), 14, kRuntimeMajor,
              kRuntimeMinor);
    registerClassMethods(classInfo);
    makeReady(classInfo);

    initClass(managerInfo, "SOMClassMgr", objectClass, 0, 3, kRuntimeMajor, kRuntimeMinor);
    registerManagerMethods(managerInfo);
    makeReady(managerInfo);

    // Every class object is an instance of SOMClass, SOMClass's own included.
    for (SOMClass* cls : {objectClass, classClass, managerClass})
        cls->mtab = classInfo->mtab;

    // Published before classNew runs below, which dispatches somInit through SOMObjectClassData.
    SOMObjectClassData.classObject = objectClass;
    SOMClassClassData.classObject = classClass;
    SOMClassCClassData.parentMtab = objectInfo->mtab;
    SOMClassMgrClassData.classObject = managerClass;
    objectInfo->classData = &SOMObjectClassData;
    classInfo->classData = &SOMClassClassData;
    managerInfo->classData = &SOMClassMgrClassData;

    // Only the address of somEnvironmentNew is used, to find the library that holds the runtime.
    // Calling it here would re-enter the call_once that is still running.
    std::string file = libraryOf(reinterpret_cast<const void*>(&somEnvironmentNew));
    for (SOMClass* cls : {objectClass, classClass, managerClass}) {
        setFileIfUnknown(cls, file);
        registerClass(cls);
    }

    // The manager is an ordinary instance, so its class must be ready and SOMObject's method
    // tokens stored by now. The release store comes last, so a thread that loads the pointer with
    // acquire order sees everything set up above.
    SOMClassMgr* manager = classNew(managerClass);
    if (!manager) std::abort();
    std::atomic_ref<SOMClassMgr*>(SOMClassMgrObject).store(manager, std::memory_order_release);
}

} // namespace

void registerManagerMethods(ClassInfo* m) {
    using MD = SOMClassMgrClassDataStructure;
    // The pointer is constexpr because add takes it as a template argument.
    constexpr auto* md = &SOMClassMgrClassData;
    add<md, &MD::somFindClass>(m, "somFindClass", &managerFindClass);
    add<md, &MD::somLocateClassFile>(m, "somLocateClassFile", &managerLocateClassFile);
    add<md, &MD::somRegisterClass>(m, "somRegisterClass", &managerRegisterClass);
}

// Registering the same class object twice has no effect, which matters because somClassReady and
// somConstructClass both register a class. Two different class objects with one name are both
// kept.
void registerClass(SOMClass* cls) {
    ClassInfo* info = infoOf(cls);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::vector<SOMClass*>& same = r.classes[info->name];
    for (SOMClass* known : same)
        if (known == cls) return;
    same.push_back(cls);
}

SOMClass* findRegistered(std::string_view name, int32_t major, int32_t minor) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    return findLocked(r, name, major, minor);
}

const char* registeredFile(std::string_view name, int32_t major, int32_t minor) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    SOMClass* cls = findLocked(r, name, major, minor);
    // The file is read under the same lock that setFileIfUnknown writes it under. An unknown class
    // and a class with no recorded library both give null.
    if (!cls || infoOf(cls)->file.empty()) return nullptr;
    return infoOf(cls)->file.c_str(); // set once, never changed: the text stays valid
}

// The first known file wins. An empty name is ignored, so a failed libraryOf leaves the way open
// for a later call. The registry lock is not recursive, so callers must not already hold it.
void setFileIfUnknown(SOMClass* cls, const std::string& file) {
    ClassInfo* info = infoOf(cls);
    if (!info || file.empty()) return;
    std::lock_guard guard(registry().lock);
    if (info->file.empty()) info->file = file;
}

std::string libraryOf(const void* address) {
    Dl_info where{};
    if (!address || !dladdr(address, &where) || !where.dli_fname) return {};
    return where.dli_fname;
}

// Threads that arrive during startup wait until it finishes, so the class objects can be read
// right after this returns.
void ensureEnvironment() {
    static std::once_flag started;
    std::call_once(started, startEnvironment);
}

} // namespace somrt

extern "C" {

SOMClassMgr* somEnvironmentNew(void) {
    somrt::ensureEnvironment();
    return std::atomic_ref<SOMClassMgr*>(SOMClassMgrObject).load(std::memory_order_acquire);
}

// The version arguments are ignored: the runtime has one SOMObject, whatever the caller asks for.
SOMClass* SOMObjectNewClass(int32_t, int32_t) {
    somrt::ensureEnvironment();
    return SOMObjectClassData.classObject;
}

SOMClass* SOMClassNewClass(int32_t, int32_t) {
    somrt::ensureEnvironment();
    return SOMClassClassData.classObject;
}

SOMClass* SOMClassMgrNewClass(int32_t, int32_t) {
    somrt::ensureEnvironment();
    return SOMClassMgrClassData.classObject;
}

void somConstructClass(somClassInitRoutine routine, SOMClass* parent, SOMClass* metaclass,
                       SOMClass** classUnderConstruction) {
    using namespace somrt;
    if (!routine || !classUnderConstruction || !parent || !metaclass) {
        report(SOMERROR_BadClass, __FILE__, __LINE__);
        return;
    }
    std::lock_guard guard(registry().construction);
    // A caller that lost a race for the first construction finds it done.
    if (ClassInfo* built = infoOf(*classUnderConstruction);
        built && built->ready.load(std::memory_order_acquire))
        return;
    // The routine is expected to leave its class object in *classUnderConstruction. If it leaves
    // null or a class that is not ready, nothing is registered here.
    routine(parent, metaclass);
    if (SOMClass* cls = *classUnderConstruction) {
        ClassInfo* info = infoOf(cls);
        if (info && info->ready.load(std::memory_order_acquire)) {
            // Has an effect only when somClassReady found no file, for example because the class
            // adds no methods of its own and only overrides inherited ones.
            setFileIfUnknown(cls, libraryOf(reinterpret_cast<const void*>(routine)));
            registerClass(cls);
        }
    }
}

} // extern "C"
