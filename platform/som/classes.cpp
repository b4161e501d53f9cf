// Class building and the methods of SOMObject and SOMClass.
//
// A class's method table starts as a copy of its parent's; added methods are
// appended (token = index + 1), overrides replace an entry found by name. The
// table the class's instances point to is made once, by somClassReady.
#include "internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace somrt {

// Carries a class from empty ClassInfo to usable table. somInitClass copies the parent's entries
// and attaches the info, somAddStaticMethod and somOverrideSMethod edit that copy, and
// somClassReady freezes it into a somMethodTab, sets the ready flag and registers the class. Only
// then will classNew make instances, whose first word points to that table. The runtime's own
// classes take the same steps through the helpers directly, while the SOMClass methods add the
// state checks and error reports.
bool initClass(ClassInfo* info, const char* name, SOMClass* parent, uint32_t partSize,
               int32_t maxStaticMethods, int32_t major, int32_t minor) {
    info->name = name ? name : "";
    info->parent = parent;
    info->major = major;
    info->minor = minor;
    if (ClassInfo* p = infoOf(parent)) {
        // A parent still being built could gain methods after the copy, and the child's tokens
        // would then clash with the parent's. On false the info is partly filled and must not be
        // used.
        if (!p->ready.load(std::memory_order_acquire)) return false;
        info->entries = p->entries;
        // The copied map points at the parent's own MethodRecords, so a parent's ClassInfo must
        // outlive its children.
        info->byName = p->byName;
        // With an 8-byte header and 16-byte alignment, SOMObject has size 8, so SOMClass's
        // one-word part starts at 16 and its size is 24. A subclass of SOMClass with a 4-byte part
        // would put it at 32 and have size 36.
        info->partOffset = alignPart(p->instanceSize);
        info->instanceSize = info->partOffset + partSize;
    } else { // the root: its part is the header word
        info->partOffset = 0;
        info->instanceSize = kHeaderSize + partSize;
    }
    // Only a hint: the table can grow past it. The test also keeps a negative count from turning
    // into a huge size_t.
    if (maxStaticMethods > 0)
        info->entries.reserve(info->entries.size() + static_cast<size_t>(maxStaticMethods));
    return true;
}

// Both name and *name must be non-null. Inherited entries come first, so with 6 inherited methods
// the first added one gets index 6 and token 7.
somMToken addMethod(ClassInfo* info, somId name, somId descriptor, somMethodPtr method,
                    somMethodPtr redispatchStub, somMethodPtr applyStub) {
    auto index = static_cast<uint32_t>(info->entries.size());
    info->entries.push_back(method);
    // The deque keeps earlier records in place as it grows, which the pointers in byName here and
    // in subclasses depend on.
    MethodRecord& record = info->introduced.emplace_back(
        MethodRecord{*name, name, descriptor, method, redispatchStub, applyStub, index});
    info->byName[record.name] = &record;
    return tokenOf(index);
}

// Changes only this class's table entry. The MethodRecord may belong to an ancestor, so it keeps
// the index and implementation it was introduced with, and the token stays valid for the whole
// family.
bool overrideMethod(ClassInfo* info, std::string_view name, somMethodPtr method) {
    const MethodRecord* record = findMethod(info, name);
    if (!record) return false;
    info->entries[record->index] = method;
    return true;
}

// Takes a snapshot: later changes to info->entries would not reach instances, so all adding and
// overriding must be done before this call. A class without methods still gets room for one entry.
bool finishTable(ClassInfo* info) {
    size_t count = info->entries.size();
    size_t size =
        offsetof(somMethodTab, entries) + std::max<size_t>(count, 1) * sizeof(somMethodPtr);
    auto* mtab = static_cast<somMethodTab*>(std::calloc(1, size));
    if (!mtab) return false;
    mtab->classObject = info->self;
    mtab->instanceSize = info->instanceSize;
    mtab->entryCount = static_cast<uint32_t>(count);
    std::memcpy(mtab->entries, info->entries.data(), count * sizeof(somMethodPtr));
    info->mtab = mtab;
    return true;
}

const MethodRecord* findMethod(ClassInfo* info, std::string_view name) {
    if (!info) return nullptr;
    auto found = info->byName.find(name);
    return found == info->byName.end() ? nullptr : found->second;
}

// A class counts as its own descendant. Each class on the chain must have its info attached,
// because the loop dereferences it.
bool descendsFrom(SOMClass* cls, SOMClass* ancestor) {
    for (SOMClass* c = cls; c; c = infoOf(c)->parent)
        if (c == ancestor) return true;
    return false;
}

// ---- SOMObject ----------------------------------------------------------

namespace {

void objectFree(SOMObject* self) {
    if (!self) return;
    // Dispatched through the token instead of calling objectUninit, so that a subclass's override
    // runs while the object's memory is still valid.
    SOM_DISPATCH_(SOMObjectClassData, self, somUninit, void (*)(SOMObject*))(self);
    std::free(self);
}

SOMClass* objectGetClass(SOMObject* self) {
    return self ? classOf(self) : nullptr;
}

const char* objectGetClassName(SOMObject* self) {
    return self ? infoOf(classOf(self))->name.c_str() : nullptr;
}

int32_t objectIsA(SOMObject* self, SOMClass* cls) {
    return self && cls && descendsFrom(classOf(self), cls) ? 1 : 0;
}

// These do nothing, but give every class a somInit and somUninit slot to override. classNew hands
// out zeroed memory, so there is nothing to set here.
void objectInit(SOMObject*) {}
void objectUninit(SOMObject*) {}

// ---- SOMClass -----------------------------------------------------------

ClassInfo* buildingInfo(SOMClass* cls, int line) {
    // Admits a class only between somInitClass and somClassReady. The line is passed in so that
    // the report points at the calling method.
    ClassInfo* info = infoOf(cls);
    if (!info || info->ready.load(std::memory_order_acquire)) {
        report(SOMERROR_ClassState, __FILE__, line);
        return nullptr;
    }
    return info;
}

// Class objects live for the process: freeing one would leave the class
// manager and every instance pointing at released memory.
void classFree(SOMObject*) {
    report(SOMERROR_ClassState, __FILE__, __LINE__);
}

void classInitClass(SOMClass* cls, const char* name, SOMClass* parent, uint32_t partSize,
                    int32_t maxStaticMethods, int32_t major, int32_t minor) {
    if (!cls) return;
    if (infoOf(cls)) { // already initialised
        report(SOMERROR_ClassState, __FILE__, __LINE__);
        return;
    }
    if (!parent) {
        report(SOMERROR_BadClass, __FILE__, __LINE__);
        return;
    }
    // The info is attached only after initClass succeeds, so after a refusal the class object
    // still counts as uninitialised and somInitClass can be called again.
    auto* info = new ClassInfo;
    info->self = cls;
    if (!initClass(info, name, parent, partSize, maxStaticMethods, major, minor)) {
        delete info;
        report(SOMERROR_ClassState, __FILE__, __LINE__); // the parent is not ready
        return;
    }
    setInfo(cls, info);
}

// The offset is fixed by somInitClass, so the token can be had before the class is ready. An
// offset of 16 gives token 17; null means the class has no info yet.
somDToken classGetInstanceToken(SOMClass* cls) {
    ClassInfo* info = infoOf(cls);
    return info ? dataTokenOf(info->partOffset) : nullptr;
}

somMToken classAddStaticMethod(SOMClass* cls, somId name, somId descriptor, somMethodPtr method,
                               somMethodPtr redispatchStub, somMethodPtr applyStub) {
    ClassInfo* info = buildingInfo(cls, __LINE__);
    if (!info) return nullptr;
    if (!name || !*name || !method) {
        report(SOMERROR_BadToken, __FILE__, __LINE__);
        return nullptr;
    }
    // A second method of one name would leave the first unreachable by name
    // while its callers still hold its token; a new body goes through
    // somOverrideSMethod instead.
    if (findMethod(info, *name)) {
        report(SOMERROR_MethodExists, __FILE__, __LINE__);
        return nullptr;
    }
    return addMethod(info, name, descriptor, method, redispatchStub, applyStub);
}

// Null for a class with no info and for SOMObject, which has no parent.
somMethodTab* classGetPClsMtab(SOMClass* cls) {
    ClassInfo* info = infoOf(cls);
    ClassInfo* parent = info ? infoOf(info->parent) : nullptr;
    return parent ? parent->mtab : nullptr;
}

void classSetClassData(SOMClass* cls, void* classData) {
    if (ClassInfo* info = buildingInfo(cls, __LINE__)) info->classData = classData;
}

void classClassReady(SOMClass* cls) {
    ClassInfo* info = buildingInfo(cls, __LINE__);
    if (!info) return;
    // If memory runs out the class stays in its building state and is not registered.
    if (!finishTable(info)) {
        report(SOMERROR_Memory, __FILE__, __LINE__);
        return;
    }
    info->ready.store(true, std::memory_order_release);
    // The library is taken from the first method this class added. A class that adds none is left
    // for somConstructClass, which uses the address of its init routine.
    if (!info->introduced.empty())
        setFileIfUnknown(cls,
                         libraryOf(reinterpret_cast<const void*>(info->introduced.front().method)));
    registerClass(cls);
}

// Inherited methods are found too, since byName holds the whole set.
somId classGetMethodDescriptor(SOMClass* cls, somId name) {
    const MethodRecord* record = findMethod(infoOf(cls), name && *name ? *name : "");
    return record ? record->descriptor : nullptr;
}

void classOverrideSMethod(SOMClass* cls, somId name, somMethodPtr method) {
    ClassInfo* info = buildingInfo(cls, __LINE__);
    if (!info) return;
    // The null tests come first so that *name is read only when it exists. A missing argument and
    // an unknown name give the same error.
    if (!name || !*name || !method || !overrideMethod(info, *name, method))
        report(SOMERROR_NoSuchMethod, __FILE__, __LINE__);
}

const char* classGetName(SOMClass* cls) {
    ClassInfo* info = infoOf(cls);
    return info ? info->name.c_str() : nullptr;
}

SOMClass* classGetParent(SOMClass* cls) {
    ClassInfo* info = infoOf(cls);
    return info ? info->parent : nullptr;
}

int32_t classDescendedFrom(SOMClass* cls, SOMClass* ancestor) {
    // The infoOf test protects descendsFrom, which reads the info of its starting class without
    // checking.
    return cls && ancestor && infoOf(cls) && descendsFrom(cls, ancestor) ? 1 : 0;
}

uint32_t classGetInstanceSize(SOMClass* cls) {
    ClassInfo* info = infoOf(cls);
    return info ? info->instanceSize : 0;
}

somMethodTab* classGetClassMtab(SOMClass* cls) {
    ClassInfo* info = infoOf(cls);
    return info ? info->mtab : nullptr;
}

} // namespace

SOMObject* classNew(SOMClass* cls) {
    ClassInfo* info = infoOf(cls);
    if (!info || !info->ready.load(std::memory_order_acquire)) {
        report(SOMERROR_ClassState, __FILE__, __LINE__);
        return nullptr;
    }
    // Zeroed memory matters most when cls is SOMClass or another metaclass: the new class object's
    // info pointer is then null, which is how somInitClass knows it is still uninitialised.
    auto* obj = static_cast<SOMObject*>(std::calloc(1, info->instanceSize));
    if (!obj) {
        report(SOMERROR_Memory, __FILE__, __LINE__);
        return nullptr;
    }
    // Must precede the somInit dispatch, which finds the method through the object's table.
    obj->mtab = info->mtab;
    SOM_DISPATCH_(SOMObjectClassData, obj, somInit, void (*)(SOMObject*))(obj);
    return obj;
}

// The order fixes the tokens, from 1 for somFree to 6 for somUninit, and the inherited part of
// every other table follows it.
void registerObjectMethods(ClassInfo* o) {
    using OD = SOMObjectClassDataStructure;
    constexpr auto* od = &SOMObjectClassData;
    add<od, &OD::somFree>(o, "somFree", &objectFree);
    add<od, &OD::somGetClass>(o, "somGetClass", &objectGetClass);
    add<od, &OD::somGetClassName>(o, "somGetClassName", &objectGetClassName);
    add<od, &OD::somIsA>(o, "somIsA", &objectIsA);
    add<od, &OD::somInit>(o, "somInit", &objectInit);
    add<od, &OD::somUninit>(o, "somUninit", &objectUninit);
}

// SOMObject's six entries are already in the table, so these get tokens 7 for somNew to 20 for
// somGetClassMtab.
void registerClassMethods(ClassInfo* c) {
    using CD = SOMClassClassDataStructure;
    constexpr auto* cd = &SOMClassClassData;
    add<cd, &CD::somNew>(c, "somNew", &classNew);
    add<cd, &CD::somInitClass>(c, "somInitClass", &classInitClass);
    add<cd, &CD::somGetInstanceToken>(c, "somGetInstanceToken", &classGetInstanceToken);
    add<cd, &CD::somAddStaticMethod>(c, "somAddStaticMethod", &classAddStaticMethod);
    add<cd, &CD::somGetPClsMtab>(c, "somGetPClsMtab", &classGetPClsMtab);
    add<cd, &CD::somSetClassData>(c, "somSetClassData", &classSetClassData);
    add<cd, &CD::somClassReady>(c, "somClassReady", &classClassReady);
    add<cd, &CD::somGetMethodDescriptor>(c, "somGetMethodDescriptor", &classGetMethodDescriptor);
    add<cd, &CD::somOverrideSMethod>(c, "somOverrideSMethod", &classOverrideSMethod);
    add<cd, &CD::somGetName>(c, "somGetName", &classGetName);
    add<cd, &CD::somGetParent>(c, "somGetParent", &classGetParent);
    add<cd, &CD::somDescendedFrom>(c, "somDescendedFrom", &classDescendedFrom);
    add<cd, &CD::somGetInstanceSize>(c, "somGetInstanceSize", &classGetInstanceSize);
    add<cd, &CD::somGetClassMtab>(c, "somGetClassMtab", &classGetClassMtab);
    // Replaces entry 0 in SOMClass's table, leaving SOMObject's own alone. It has to happen before
    // makeReady copies the entries.
    overrideMethod(c, "somFree", SOM_METHOD(&classFree));
}

} // namespace somrt
