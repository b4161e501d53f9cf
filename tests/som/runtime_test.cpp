// The object-model runtime on its own: classes as objects, method tables and
// tokens, instance data, dispatch by name, the class manager, identifiers,
// printing and error reports.
#include "som_capture.h"

#include <som.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using somtest::SomCapture;

// ---- Counter: a class with a part of its own and two methods ------------
struct CounterPart {
    // Written directly by tests through counterPart as well as by add, so a test can set up a
    // value without relying on dispatch.
    int32_t value;
    int32_t initCalls;
};
// counterClass fills this in once. The two tokens, not the addresses of counterAdd and counterGet,
// are what callers resolve, so a subclass table decides which code runs.
struct CounterClassData {
    SOMClass* classObject;
    somMToken add;
    somMToken get;
} counterData;
// Set inside counterClass, so the class must have been built before counterPart is used on an
// object.
somDToken counterToken;
// Never reset, so a test reads it first and checks the difference instead of an absolute count.
std::atomic<int> uninitCalls{0};

// Works on objects of subclasses too, because Counter's part sits at the same offset in them.
// newScaled and scaledGet depend on that.
CounterPart* counterPart(SOMObject* self) {
    return static_cast<CounterPart*>(somDataResolve(self, counterToken));
}
void counterAdd(SOMObject* self, int32_t delta) {
    counterPart(self)->value += delta;
}
int32_t counterGet(SOMObject* self) {
    return counterPart(self)->value;
}
// Adds one instead of storing one: a second somInit call, or a block handed out without zeroing,
// then shows as a count other than 1.
void counterInit(SOMObject* self) {
    counterPart(self)->initCalls += 1;
}
void counterUninit(SOMObject*) {
    uninitCalls += 1;
}

// Goes the way a client call does: somTestCls checks the receiver against Counter, then somResolve
// looks the token up in the object's own table. The cast is unchecked, so Proc must be the exact
// signature of the method behind the token.
template <typename Proc>
Proc resolve(SOMObject* self, somMToken token) {
    return reinterpret_cast<Proc>(
        somResolve(somTestCls(self, counterData.classObject, __FILE__, __LINE__), token));
}
// Unpacks the arguments of a dispatch by name and makes the call through the token. Calling
// counterAdd directly would bypass a subclass override. add has no result, so the stub answers 0.
int32_t applyAdd(SOMObject* self, void*, void*, va_list ap) {
    int32_t delta = va_arg(ap, int32_t);
    resolve<void (*)(SOMObject*, int32_t)>(self, counterData.add)(self, delta);
    return 0;
}
// Resolving on self is what lets one stub serve both classes: for a Scaled object with value 7 and
// factor 3 it returns 21, not 7.
int32_t applyGet(SOMObject* self, void*, void*, va_list) {
    return resolve<int32_t (*)(SOMObject*)>(self, counterData.get)(self);
}

// The function-local static builds the class once, even when threads race for it. Inside, the
// order matters: somInitClass first, then the token, methods and overrides, and somClassReady
// last, because the runtime refuses additions and overrides on a ready class.
SOMClass* counterClass() {
    static SOMClass* cls = [] {
        SOMClass* meta = SOMClassNewClass(1, 1);
        SOMClass* c = SOMClass_somNew(meta);
        // The 2 matches the two methods added below; 3 and 4 are the major and minor version that
        // FindClassVersionRule asks for.
        SOMClass_somInitClass(c, "Counter", SOMObjectNewClass(1, 1), sizeof(CounterPart), 2, 3, 4);
        counterToken = SOMClass_somGetInstanceToken(c);
        counterData.add =
            SOMClass_somAddStaticMethod(c, somIdFromString("add"), somIdFromString("----"),
                                        SOM_METHOD(&counterAdd), nullptr, SOM_METHOD(&applyAdd));
        counterData.get =
            SOMClass_somAddStaticMethod(c, somIdFromString("get"), somIdFromString("----"),
                                        SOM_METHOD(&counterGet), nullptr, SOM_METHOD(&applyGet));
        SOMClass_somOverrideSMethod(c, somIdFromString("somInit"), SOM_METHOD(&counterInit));
        SOMClass_somOverrideSMethod(c, somIdFromString("somUninit"), SOM_METHOD(&counterUninit));
        SOMClass_somSetClassData(c, &counterData);
        SOMClass_somClassReady(c);
        // resolve hands this field to somTestCls as the expected class, so no method may be called
        // through resolve before it is set.
        counterData.classObject = c;
        return c;
    }();
    return cls;
}

// ---- Scaled: derives from Counter, adds a part, overrides get -----------
struct ScaledPart {
    int32_t factor;
};
somDToken scaledToken;
// The cell given to somConstructClass. constructScaled stores the class here before it is ready,
// so other code should take the class from scaledClass.
SOMClass* scaledUnderConstruction;
// Counts runs of constructScaled over the whole process; ConcurrentConstructionBuildsOneClass
// expects exactly one, whichever test built the class.
std::atomic<int> scaledRoutineRuns{0};

// Needs both parts, Counter's value and Scaled's factor. Some ClassLife tests pass its address for
// classes that have no ScaledPart; there it serves as a recognisable pointer and must not be
// called.
int32_t scaledGet(SOMObject* self) {
    auto* part = static_cast<ScaledPart*>(somDataResolve(self, scaledToken));
    return counterPart(self)->value * part->factor;
}

// Construction routine that somConstructClass calls with the parent and metaclass. It adds no
// methods of its own, so the table keeps Counter's length and the override of get replaces an
// inherited entry.
void constructScaled(SOMClass* parent, SOMClass* meta) {
    scaledRoutineRuns += 1;
    SOMClass* c = SOMClass_somNew(meta);
    scaledUnderConstruction = c;
    SOMClass_somInitClass(c, "Scaled", parent, sizeof(ScaledPart), 0, 1, 0);
    scaledToken = SOMClass_somGetInstanceToken(c);
    SOMClass_somOverrideSMethod(c, somIdFromString("get"), SOM_METHOD(&scaledGet));
    SOMClass_somClassReady(c);
}

// The local static covers calls through this function, while somConstructClass covers callers that
// go to it directly. If the class already exists, the routine does not run again and the cell
// still holds that class. Evaluating counterClass() as an argument makes sure the parent is built
// first.
SOMClass* scaledClass() {
    static SOMClass* cls = [] {
        somConstructClass(&constructScaled, counterClass(), SOMClassNewClass(1, 1),
                          &scaledUnderConstruction);
        return scaledUnderConstruction;
    }();
    return cls;
}

// Sets each part through its own token. The caller owns the object and must free it with somFree.
SOMObject* newScaled(int32_t value, int32_t factor) {
    SOMClass* cls = scaledClass();
    SOMObject* obj = SOMClass_somNew(cls);
    counterPart(obj)->value = value;
    static_cast<ScaledPart*>(somDataResolve(obj, scaledToken))->factor = factor;
    return obj;
}

// The SOM*_ macros read their receiver twice: make the class before the call.
SOMObject* newCounter() {
    SOMClass* cls = counterClass();
    return SOMClass_somNew(cls);
}

// Packs the trailing arguments into the va_list an apply stub expects, so a test can call a stub
// without the dispatcher. The arguments must have the types the stub reads, since nothing checks
// them.
int32_t callApply(somMethodPtr stub, SOMObject* self, ...) {
    va_list ap;
    va_start(ap, self);
    int32_t result = reinterpret_cast<somApplyStub>(stub)(self, nullptr, nullptr, ap);
    va_end(ap);
    return result;
}

// Turns tokens and addresses into integers so that tests can do arithmetic on them.
uintptr_t bits(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// ---- Start and the runtime's own classes ---------------------------------

TEST(Runtime, StartsOnceAndKeepsTheSameManager) {
    // An earlier test may already have started the runtime. The test holds either way, since it
    // compares later calls with this one.
    SOMClassMgr* first = somEnvironmentNew();
    ASSERT_NE(first, nullptr);
    SOMClass* objectClass = SOMObjectClassData.classObject;
    EXPECT_EQ(somEnvironmentNew(), first);
    EXPECT_EQ(SOMClassMgrObject, first);
    EXPECT_EQ(SOMObjectClassData.classObject, objectClass);
    EXPECT_EQ(SOMObjectNewClass(1, 1), objectClass);
}

TEST(Runtime, ClassesAreObjectsOfSOMClass) {
    somEnvironmentNew();
    SOMClass* object = SOMObjectClassData.classObject;
    SOMClass* cls = SOMClassClassData.classObject;
    SOMClass* mgr = SOMClassMgrClassData.classObject;

    EXPECT_EQ(cls->mtab->classObject, cls) << "SOMClass is its own class";
    EXPECT_EQ(object->mtab->classObject, cls);
    EXPECT_EQ(mgr->mtab->classObject, cls);
    EXPECT_EQ(SOMClassMgrObject->mtab->classObject, mgr);
    EXPECT_EQ(SOMClass_somGetParent(cls), object);
    EXPECT_EQ(SOMClass_somGetParent(mgr), object);
    EXPECT_EQ(SOMClass_somGetParent(object), nullptr);
    EXPECT_STREQ(SOMObject_somGetClassName(SOMClassMgrObject), "SOMClassMgr");
    // SOMClass is itself an object, and its class descends from SOMObject, so the answer is 1. The
    // manager is an instance of SOMClassMgr, which does not descend from SOMClass, so the next
    // line expects 0.
    EXPECT_EQ(SOMObject_somIsA(cls, object), 1);
    EXPECT_EQ(SOMObject_somIsA(SOMClassMgrObject, cls), 0);
    EXPECT_EQ(SOMClassCClassData.parentMtab, SOMClass_somGetPClsMtab(cls));
    // The first word of an instance is its table; the table's first word its class.
    EXPECT_EQ(SOMClass_somGetClassMtab(cls), cls->mtab);
}

TEST(Runtime, FindClassChecksName) {
    SomCapture capture;
    SOMClass* counter = counterClass();
    EXPECT_EQ(SOMClassMgr_somFindClass(SOMClassMgrObject, somIdFromString("Counter"), 0, 0),
              counter);
    EXPECT_EQ(SOMClassMgr_somFindClass(SOMClassMgrObject, somIdFromString("NoSuchClass"), 0, 0),
              nullptr);
    EXPECT_EQ(SOMClassMgr_somFindClass(SOMClassMgrObject, nullptr, 0, 0), nullptr);
    EXPECT_EQ(SOMClassMgr_somFindClass(SOMClassMgrObject, somIdFromString("SOMClass"), 1, 1),
              SOMClassClassData.classObject);
    // Neither an unknown name nor a null identifier counts as an error: the lookup answers null
    // and reports nothing.
    EXPECT_TRUE(capture.errors().empty());
}

TEST(Runtime, FindClassVersionRule) {
    // Counter is version 3.4: a major of 0 or 3 matches; a minor of 0 or up to 4.
    struct Case {
        // Traced against 3.4: {3, 5} fails because 5 is above 4, and {2, 4} fails because an older
        // major does not match. A minor of -1 passes since it is not above 4, but a major of -3 is
        // neither 0 nor 3.
        int32_t major, minor;
        bool found;
    } cases[] = {{0, 0, true},  {3, 0, true},  {3, 4, true},  {0, 4, true},
                 {3, 1, true},  {3, -1, true}, {3, 5, false}, {0, 5, false},
                 {4, 0, false}, {2, 4, false}, {-3, 0, false}};
    // Building the class first registers it with the manager; without this the expected hits would
    // depend on earlier tests.
    SOMClass* counter = counterClass();
    somId name = somIdFromString("Counter");
    for (const Case& c : cases) {
        SOMClass* found = SOMClassMgr_somFindClass(SOMClassMgrObject, name, c.major, c.minor);
        EXPECT_EQ(found, c.found ? counter : nullptr) << c.major << "." << c.minor;
    }
}

// ---- Instances and their data ---------------------------------------------

TEST(Instances, AreZeroedAndInitialised) {
    SOMClass* cls = counterClass();
    // Dirty a block, free it, and ask again: the runtime must not hand out old bytes.
    for (int round = 0; round < 3; ++round) {
        SOMObject* obj = SOMClass_somNew(cls);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->mtab->classObject, cls);
        EXPECT_EQ(counterPart(obj)->value, 0);
        EXPECT_EQ(counterPart(obj)->initCalls, 1) << "somNew runs somInit once, after zeroing";
        // Leaves a pattern in the block before it is freed. If the allocator returns the same
        // block in the next round, the zero check on value fails unless the runtime cleared it.
        counterPart(obj)->value = 0x5A5A5A5A;
        int before = uninitCalls;
        SOMObject_somFree(obj);
        EXPECT_EQ(uninitCalls, before + 1) << "somFree runs somUninit";
    }
}

TEST(Instances, EachClassPartFollowsItsParents) {
    SOMObject* counter = newCounter();
    SOMObject* scaled = newScaled(3, 5);
    // A data token is the part's offset plus one. SOMObject's part at offset 0 therefore has token
    // 1, and a null token stays free to mean an invalid one.
    uintptr_t counterOffset = bits(counterToken) - 1;
    uintptr_t scaledOffset = bits(scaledToken) - 1;

    EXPECT_EQ(bits(SOMObjectCClassData.instanceDataToken), 1u) << "SOMObject's part is the header";
    EXPECT_GE(counterOffset, sizeof(SOMAny));
    EXPECT_GE(scaledOffset, counterOffset + sizeof(CounterPart));
    // Parts start on the strictest alignment, so padding may follow CounterPart. That is why the
    // check above asks for at least its end, not for equality.
    EXPECT_EQ(scaledOffset % alignof(std::max_align_t), 0u);
    EXPECT_EQ(bits(somDataResolve(counter, counterToken)), bits(counter) + counterOffset);
    EXPECT_EQ(bits(somDataResolve(scaled, counterToken)), bits(scaled) + counterOffset);
    SOMClass* scaledCls = scaledClass();
    EXPECT_GE(SOMClass_somGetInstanceSize(scaledCls), scaledOffset + sizeof(ScaledPart));
    EXPECT_EQ(counterPart(scaled)->value, 3);
    SOMObject_somFree(counter);
    SOMObject_somFree(scaled);
}

// ---- Tokens, tables and overrides -----------------------------------------

TEST(Tokens, AreTableIndexesAfterTheInheritedEntries) {
    SOMClass* counter = counterClass();
    SOMObject* obj = SOMClass_somNew(counter);
    // Method tokens are table indexes plus one. With N inherited entries, add gets token N + 1 and
    // lives in entries[N], and get follows it. The overrides of somInit and somUninit reuse
    // inherited entries, so the table ends at N + 2.
    uint32_t inherited = SOMClass_somGetClassMtab(SOMObjectClassData.classObject)->entryCount;

    EXPECT_EQ(bits(counterData.add), inherited + 1);
    EXPECT_EQ(bits(counterData.get), inherited + 2);
    EXPECT_EQ(obj->mtab->entryCount, inherited + 2);
    EXPECT_EQ(somResolve(obj, counterData.add), SOM_METHOD(&counterAdd));
    EXPECT_EQ(somResolve(obj, counterData.add), obj->mtab->entries[bits(counterData.add) - 1]);
    SOMObject_somFree(obj);
}

TEST(Tokens, OverrideChangesOnlyTheSubclassTable) {
    SOMObject* counter = newCounter();
    SOMObject* scaled = newScaled(4, 10);

    EXPECT_EQ(somResolve(scaled, counterData.add), SOM_METHOD(&counterAdd)) << "inherited as it is";
    EXPECT_EQ(somResolve(scaled, counterData.get), SOM_METHOD(&scaledGet));
    EXPECT_EQ(somResolve(counter, counterData.get), SOM_METHOD(&counterGet));
    // The inherited add raises value from 4 to 5 in the same object, and the overridden get then
    // returns 5 * 10 = 50.
    resolve<void (*)(SOMObject*, int32_t)>(scaled, counterData.add)(scaled, 1);
    EXPECT_EQ(resolve<int32_t (*)(SOMObject*)>(scaled, counterData.get)(scaled), 50);
    SOMObject_somFree(counter);
    SOMObject_somFree(scaled);
}

TEST(Tokens, BadTokenIsReportedAndResolvesToAHarmlessProcedure) {
    SomCapture capture;
    SOMObject* obj = newCounter();
    // Covers both ends of the range: the null token, and one far past the end of the table.
    for (somMToken bad : {somMToken(nullptr), somMToken(uintptr_t{100000})}) {
        capture.clear();
        somMethodPtr proc = somResolve(obj, bad);
        ASSERT_NE(proc, nullptr);
        // The procedure handed back can be called and answers 0. The single code expected below
        // also shows that calling it adds no second report.
        EXPECT_EQ(reinterpret_cast<int32_t (*)(SOMObject*)>(proc)(obj), 0);
        EXPECT_EQ(capture.codes(), std::vector<int32_t>{SOMERROR_BadToken});
    }
    capture.clear();
    EXPECT_EQ(somDataResolve(obj, nullptr), nullptr);
    EXPECT_EQ(capture.codes(), std::vector<int32_t>{SOMERROR_BadToken});
    SOMObject_somFree(obj);
}

TEST(Tokens, TestClsReportsTheCallersPlaceAndReturnsTheObject) {
    SomCapture capture;
    SOMObject* scaled = newScaled(1, 1);
    EXPECT_EQ(somTestCls(scaled, counterClass(), "caller.c", 7), scaled) << "a subclass passes";
    EXPECT_TRUE(capture.errors().empty());

    // A Scaled object is not a class object, so the check fails, yet the object comes back
    // unchanged. The check reports and does not stop the call.
    EXPECT_EQ(somTestCls(scaled, SOMClassClassData.classObject, "caller.c", 42), scaled);
    ASSERT_EQ(capture.errors().size(), 1u);
    EXPECT_EQ(capture.errors()[0].code, SOMERROR_BadClass);
    EXPECT_EQ(capture.errors()[0].file, "caller.c");
    EXPECT_EQ(capture.errors()[0].line, 42);

    capture.clear();
    // A null receiver counts as a failed check too: it is reported, and null is returned.
    EXPECT_EQ(somTestCls(nullptr, counterClass(), "caller.c", 9), nullptr);
    EXPECT_EQ(capture.codes(), std::vector<int32_t>{SOMERROR_BadClass});
    SOMObject_somFree(scaled);
}

// ---- Dispatch by name -------------------------------------------------------

TEST(Dispatch, ByNameGoesThroughTheApplyStubAndHonoursOverrides) {
    SomCapture capture;
    SOMObject* counter = newCounter();
    SOMObject* scaled = newScaled(2, 3);
    somId add = somIdFromString("add");
    somId get = somIdFromString("get");
    SOMClass* counterCls = counterClass();
    somId descriptor = SOMClass_somGetMethodDescriptor(counterCls, add);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_STREQ(somStringFromId(descriptor), "----");

    // somDispatchV is used for the method without a result and somDispatchL for the integer one.
    // The counter goes from 0 to 7; the scaled object goes from 2 to 7, which its get multiplies
    // by 3 to give 21.
    SOMObjectCClassData.somDispatchV(counter, add, descriptor, 7);
    SOMObjectCClassData.somDispatchV(scaled, add, descriptor, 5);
    EXPECT_EQ(SOMObjectCClassData.somDispatchL(counter, get, descriptor), 7);
    EXPECT_EQ(SOMObjectCClassData.somDispatchL(scaled, get, descriptor), 21) << "the override";
    // A static identifier of the same text names the same method.
    static char* text = const_cast<char*>("get");
    // The identifier is the address of a char pointer, so &text can stand for one that
    // somIdFromString never returned. The call also shows that a null descriptor is accepted.
    EXPECT_EQ(SOMObjectCClassData.somDispatchL(scaled, &text, nullptr), 21);
    EXPECT_TRUE(capture.errors().empty());
    SOMObject_somFree(counter);
    SOMObject_somFree(scaled);
}

TEST(Dispatch, UnknownNameIsReportedAndAnswersZero) {
    SomCapture capture;
    SOMObject* obj = newCounter();
    counterPart(obj)->value = 9;
    // The surplus argument 1 goes unread because no stub is found. Both dispatch forms report once
    // each and leave the object's data alone.
    EXPECT_EQ(SOMObjectCClassData.somDispatchL(obj, somIdFromString("nothing"), nullptr, 1), 0);
    SOMObjectCClassData.somDispatchV(obj, somIdFromString("nothing"), nullptr);
    EXPECT_EQ(capture.codes(),
              (std::vector<int32_t>{SOMERROR_NoSuchMethod, SOMERROR_NoSuchMethod}));
    EXPECT_EQ(counterPart(obj)->value, 9);
    SOMObject_somFree(obj);
}

TEST(Dispatch, RuntimeMethodsHaveApplyStubsToo) {
    SOMObject* scaled = newScaled(1, 1);
    somMethodInfo info{};
    ASSERT_EQ(somGetMethodInfo(scaledClass(), somIdFromString("somIsA"), &info), 1);
    // The receiver is a Scaled object, so somIsA answers 1 for its parent Counter and 0 for
    // SOMClass.
    EXPECT_EQ(callApply(info.applyStub, scaled, counterClass()), 1);
    EXPECT_EQ(callApply(info.applyStub, scaled, SOMClassClassData.classObject), 0);
    SOMObject_somFree(scaled);
}

TEST(Dispatch, MethodInfoByNameAndByToken) {
    SOMClass* scaled = scaledClass();
    somMethodInfo byName{}, byToken{};
    ASSERT_EQ(somGetMethodInfo(scaled, somIdFromString("get"), &byName), 1);
    ASSERT_EQ(somGetMethodInfoByToken(scaled, counterData.get, &byToken), 1);
    EXPECT_STREQ(somStringFromId(byToken.name), "get");
    EXPECT_EQ(byName.token, counterData.get);
    // Although the question is put to Scaled, which overrides get, the answer is Counter's
    // procedure. To learn what a call would reach, use somResolve on an object.
    EXPECT_EQ(byToken.method, SOM_METHOD(&counterGet)) << "the implementation it was added with";
    EXPECT_EQ(byToken.applyStub, SOM_METHOD(&applyGet));
    EXPECT_EQ(somGetMethodInfo(scaled, somIdFromString("none"), &byName), 0);
    EXPECT_EQ(somGetMethodInfoByToken(scaled, somMToken(uintptr_t{100000}), &byToken), 0);
}

// ---- Class life ------------------------------------------------------------

TEST(ClassLife, ChangesAfterReadyAndUseBeforeReadyAreRefused) {
    SomCapture capture;
    SOMClass* counter = counterClass();
    somMToken token =
        SOMClass_somAddStaticMethod(counter, somIdFromString("late"), somIdFromString("----"),
                                    SOM_METHOD(&counterGet), nullptr, SOM_METHOD(&applyGet));
    EXPECT_EQ(token, nullptr);
    // An override on a ready class returns nothing, so the refusal shows in two ways: the report,
    // and the table entry still holding counterGet.
    SOMClass_somOverrideSMethod(counter, somIdFromString("get"), SOM_METHOD(&scaledGet));
    EXPECT_EQ(SOMClass_somGetClassMtab(counter)->entries[bits(counterData.get) - 1],
              SOM_METHOD(&counterGet));

    SOMClass* meta = SOMClassNewClass(1, 1);
    static SOMClass* unready; // class objects live for the process
    unready = SOMClass_somNew(meta);
    // somClassReady is left out on purpose, so that somNew below meets a class that cannot make
    // instances yet.
    SOMClass_somInitClass(unready, "Unready", SOMObjectNewClass(1, 1), 0, 0, 1, 0);
    EXPECT_EQ(SOMClass_somNew(unready), nullptr);
    SOMClass_somOverrideSMethod(unready, somIdFromString("noSuchMethod"), SOM_METHOD(&counterGet));

    // The codes come in call order: late add, late override, somNew on the unready class, then the
    // override of an unknown name. The last is a different code because that class still accepts
    // overrides.
    EXPECT_EQ(capture.codes(), (std::vector<int32_t>{SOMERROR_ClassState, SOMERROR_ClassState,
                                                     SOMERROR_ClassState, SOMERROR_NoSuchMethod}));
}

// A name the class already has, introduced by itself, an ancestor or the
// runtime, is refused: reported, nothing added, a null token; the original
// stays reachable by name and an override still goes through.
TEST(ClassLife, ASecondMethodOfTheSameNameIsRefused) {
    SomCapture capture;
    SOMClass* parent = counterClass();
    SOMClass* meta = SOMClassNewClass(1, 1);
    static SOMClass* sub; // class objects live for the process
    sub = SOMClass_somNew(meta);
    SOMClass_somInitClass(sub, "Shadowing", parent, 0, 4, 1, 0);
    // Sub starts from Counter's table, so after one accepted method, three refused ones and one
    // override it must have exactly one entry more.
    const uint32_t before = SOMClass_somGetClassMtab(parent)->entryCount;

    somMToken own =
        SOMClass_somAddStaticMethod(sub, somIdFromString("own"), somIdFromString("----"),
                                    SOM_METHOD(&counterGet), nullptr, SOM_METHOD(&applyGet));
    ASSERT_NE(own, nullptr);
    // One name from each source: get from the parent, somInit from SOMObject, and own from the
    // class itself. The refused calls pass scaledGet, so a wrongly replaced own would show when it
    // is resolved below.
    for (const char* name : {"get", "somInit", "own"}) {
        SCOPED_TRACE(name);
        capture.clear();
        somMToken token =
            SOMClass_somAddStaticMethod(sub, somIdFromString(name), somIdFromString("----"),
                                        SOM_METHOD(&scaledGet), nullptr, SOM_METHOD(&applyGet));
        EXPECT_EQ(token, nullptr);
        EXPECT_EQ(capture.codes(), std::vector<int32_t>{SOMERROR_MethodExists});
    }
    capture.clear();
    SOMClass_somOverrideSMethod(sub, somIdFromString("get"), SOM_METHOD(&scaledGet));
    SOMClass_somClassReady(sub);
    EXPECT_TRUE(capture.codes().empty());
    EXPECT_EQ(SOMClass_somGetClassMtab(sub)->entryCount, before + 1);

    SOMObject* obj = SOMClass_somNew(sub);
    counterPart(obj)->value = 3;
    EXPECT_EQ(somResolve(obj, counterData.get), SOM_METHOD(&scaledGet));
    EXPECT_EQ(somResolve(obj, own), SOM_METHOD(&counterGet));
    somMethodInfo info{};
    ASSERT_EQ(somGetMethodInfo(sub, somIdFromString("get"), &info), 1);
    EXPECT_EQ(info.token, counterData.get) << "the name still finds the method first added";
    SOMObject_somFree(obj);
}

TEST(ClassLife, ClassObjectsCannotBeFreed) {
    SomCapture capture;
    SOMClass* counter = counterClass();
    // The refusal matters beyond this test: counterClass keeps returning the same pointer, and the
    // other tests go on using it. Making an object afterwards shows the class still works.
    SOMObject_somFree(counter);
    EXPECT_EQ(capture.codes(), std::vector<int32_t>{SOMERROR_ClassState});
    SOMObject* obj = SOMClass_somNew(counter);
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(SOMClass_somGetName(counter), "Counter");
    SOMObject_somFree(obj);
}

TEST(ClassLife, ConcurrentConstructionBuildsOneClass) {
    // Builds the parent before the threads start, so they race for Scaled alone.
    counterClass();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Holds every thread until all have been created, which makes their calls overlap as
            // far as possible. They call somConstructClass directly because the static in
            // scaledClass would hide whether the runtime itself serialises them.
            while (!go)
                std::this_thread::yield();
            somConstructClass(&constructScaled, counterClass(), SOMClassNewClass(1, 1),
                              &scaledUnderConstruction);
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(scaledRoutineRuns, 1);
    EXPECT_EQ(scaledClass(), scaledUnderConstruction);
    EXPECT_EQ(SOMClassMgr_somFindClass(SOMClassMgrObject, somIdFromString("Scaled"), 0, 0),
              scaledUnderConstruction);
}

TEST(ClassLife, LocateClassFileNamesTheLibraryHoldingTheClass) {
    counterClass();
    scaledClass();
    Dl_info here{}, runtime{};
    // dladdr tells which loaded file an address belongs to, which gives the expected path without
    // hard-coding it: one for this test, one for the runtime.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&counterAdd), &here), 0);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&somResolve), &runtime), 0);

    auto locate = [](const char* name) -> std::string {
        const char* file =
            SOMClassMgr_somLocateClassFile(SOMClassMgrObject, somIdFromString(name), 0, 0);
        // Building a std::string from a null pointer is undefined, so a missing file becomes a
        // visible text.
        return file ? file : "(none)";
    };
    EXPECT_EQ(locate("Counter"), here.dli_fname) << "from its first method";
    EXPECT_EQ(locate("Scaled"), here.dli_fname) << "from its construction routine";
    EXPECT_EQ(locate("SOMObject"), runtime.dli_fname);
    EXPECT_NE(locate("SOMObject").find("libsomrt"), std::string::npos);
    EXPECT_EQ(locate("NoSuchClass"), "(none)");
}

// ---- Identifiers and output --------------------------------------------------

TEST(Identifiers, AreInternedByText) {
    somId a = somIdFromString("OS2COMInit");
    // Puts the same text at another address, so equal identifiers prove that the text is compared,
    // not the pointer.
    std::string copy = "OS2COMInit";
    EXPECT_EQ(somIdFromString(copy.c_str()), a);
    EXPECT_NE(somIdFromString("OS2COMExit"), a);
    EXPECT_STREQ(somStringFromId(a), "OS2COMInit");
    static char* staticText = const_cast<char*>("OS2COMInit");
    // &staticText is a different pointer from a, so == would fail; somCompareIds looks at the text
    // and answers 1.
    EXPECT_EQ(somCompareIds(&staticText, a), 1);
    EXPECT_EQ(somCompareIds(somIdFromString("X"), a), 0);
    EXPECT_EQ(somIdFromString(nullptr), nullptr);
}

TEST(Output, PrintfSendsEveryCharacterThroughTheRoutine) {
    SomCapture capture;
    // The result is the number of characters sent: 10 for the quoted name, 5 for the colon, space,
    // 12 and colon, then 10 from the tab to the newline, 25 in all.
    EXPECT_EQ(somPrintf("\"%s\": %d:\tIn %s \n", "file.cpp", 12, "here"), 25);
    EXPECT_EQ(capture.printed(), "\"file.cpp\": 12:\tIn here \n");

    capture.clear();
    // Long enough to show a fixed-size buffer that cuts text off; the exclamation mark after it
    // makes 5001 and proves the tail arrives.
    std::string longText(5000, 'x');
    EXPECT_EQ(somPrintf("%s!", longText.c_str()), 5001);
    EXPECT_EQ(capture.printed(), longText + "!");
}

TEST(Output, DefaultErrorProcedureWritesCodeFileAndLine) {
    // No SomCapture here, since it would replace the procedure under test. Its destructor puts
    // SOMError back, so captures in earlier tests do not disturb this one.
    testing::internal::CaptureStderr();
    SOMError(20079, "binding.cpp", 33);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("20079"), std::string::npos) << text;
    EXPECT_NE(text.find("binding.cpp"), std::string::npos) << text;
    EXPECT_NE(text.find("33"), std::string::npos) << text;
}

} // namespace
