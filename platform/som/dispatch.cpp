// Resolution and dispatch: tokens through the object's method table, data
// tokens as offsets into the instance, class checks, and dispatch by name
// through a method's apply stub.
#include "internal.h"

namespace {

using namespace somrt;

// What a bad token resolves to: a procedure that does nothing and answers 0,
// so that the caller goes on after the report instead of jumping to nowhere.
intptr_t unresolvedMethod() {
    return 0;
}

// Looks up by the id's text, so ids with different addresses but equal text find the same method,
// inherited ones included.
const MethodRecord* dispatchTarget(SOMObject* self, somId methodId) {
    if (!self || !methodId || !*methodId) return nullptr;
    return findMethod(infoOf(classOf(self)), *methodId);
}

void dispatchV(SOMObject* self, somId methodId, somId descriptor, ...) {
    const MethodRecord* method = dispatchTarget(self, methodId);
    // A method may have been added without an apply stub. It cannot be called by name and is
    // reported like an unknown one.
    if (!method || !method->applyStub) {
        report(SOMERROR_NoSuchMethod, __FILE__, __LINE__);
        return;
    }
    va_list args;
    va_start(args, descriptor);
    reinterpret_cast<somApplyStub>(method->applyStub)(self, methodId, descriptor, args);
    va_end(args);
}

int32_t dispatchL(SOMObject* self, somId methodId, somId descriptor, ...) {
    const MethodRecord* method = dispatchTarget(self, methodId);
    if (!method || !method->applyStub) {
        report(SOMERROR_NoSuchMethod, __FILE__, __LINE__);
        return 0;
    }
    va_list args;
    va_start(args, descriptor);
    // The result is held until va_end has run. Failed lookups answer 0, which a caller cannot tell
    // from a method that returned 0.
    int32_t result =
        reinterpret_cast<somApplyStub>(method->applyStub)(self, methodId, descriptor, args);
    va_end(args);
    return result;
}

// The method given is the one from when it was introduced; an override changes the table but not
// the record.
void describe(const MethodRecord* record, somMethodInfo* info) {
    *info = somMethodInfo{record->nameId, record->descriptor,     tokenOf(record->index),
                          record->method, record->redispatchStub, record->applyStub};
}

} // namespace

extern "C" {

// SOMObject has no parent table, and its part sits at offset 0, so its data token is 1.
SOMObjectCClassDataStructure SOMObjectCClassData = {nullptr, dataTokenOf(0), &dispatchV,
                                                    &dispatchL};

somMethodPtr somResolve(SOMObject* obj, somMToken token) {
    auto t = reinterpret_cast<uintptr_t>(token);
    // Valid tokens run from 1 to entryCount. With 6 entries, token 6 gives entries[5] and token 7
    // is reported.
    if (!obj || t == 0 || t > obj->mtab->entryCount) {
        report(SOMERROR_BadToken, __FILE__, __LINE__);
        return SOM_METHOD(&unresolvedMethod);
    }
    return obj->mtab->entries[t - 1];
}

void* somDataResolve(SOMObject* obj, somDToken token) {
    auto t = reinterpret_cast<uintptr_t>(token);
    // An offset equal to instanceSize is accepted, since a class with an empty part has one: for
    // SOMClassMgr, an 8-byte header and 16-byte alignment make both 16.
    if (!obj || t == 0 || t - 1 > obj->mtab->instanceSize) {
        report(SOMERROR_BadToken, __FILE__, __LINE__);
        return nullptr;
    }
    return reinterpret_cast<char*>(obj) + (t - 1);
}

int32_t somIsObj(SOMObject* obj, SOMClass* cls) {
    return obj && cls && descendsFrom(classOf(obj), cls) ? 1 : 0;
}

SOMObject* somTestCls(SOMObject* obj, SOMClass* cls, const char* fileName, int32_t lineNumber) {
    // A mismatch is only reported, with the caller's own file and line; the object is returned
    // either way.
    if (!somIsObj(obj, cls)) report(SOMERROR_BadClass, fileName, lineNumber);
    return obj;
}

int32_t somGetMethodInfo(SOMClass* cls, somId name, somMethodInfo* info) {
    if (!info || !name || !*name) return 0;
    const MethodRecord* record = findMethod(infoOf(cls), *name);
    if (!record) return 0;
    describe(record, info);
    return 1;
}

int32_t somGetMethodInfoByToken(SOMClass* cls, somMToken token, somMethodInfo* info) {
    auto t = reinterpret_cast<uintptr_t>(token);
    if (!info || t == 0) return 0;
    // Token ranges do not overlap along a parent chain, so one match at most exists. Token 3 on
    // SOMClass matches none of its own 7 to 20, then finds index 2, somGetClassName, in SOMObject.
    for (ClassInfo* c = infoOf(cls); c; c = infoOf(c->parent)) {
        for (const MethodRecord& record : c->introduced) {
            if (record.index + 1 != t) continue;
            describe(&record, info);
            return 1;
        }
    }
    return 0;
}

} // extern "C"
