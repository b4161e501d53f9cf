// ComPortNewClass and M_ComPortNewClass: the class is built once with its
// identity, parent and metaclass; refused versions are reported and ignored;
// failures of the runtime stop construction before the steps that need it;
// the 57 tokens sit in release order and were registered in registration
// order.
//
// Some cases need a process in which nothing has been built yet (ctest runs
// every case in a process of its own); run together, they skip.
#include "../../comport/comport_data.h"
#include "../som/som_capture.h"
#include "hiding_manager.h"
#include "runtime_calls.h"

#include <comport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using bindingtest::runtimeCalls;
using somtest::SomCapture;

// Tokens are pointer-typed but carry small integers. The tests below read a method token as a
// method table index plus one, and the instance data token as a byte offset plus one, so both need
// this conversion before arithmetic.
uintptr_t bits(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// A class is itself an object, so the same read serves instances and classes: for a port it yields
// ComPort, and for ComPort's class object it yields M_ComPort.
SOMClass* classOf(SOMAny* obj) {
    return obj->mtab->classObject;
}

// GTEST_SKIP returns from the enclosing function, so this must stand directly in the test body,
// ahead of anything that starts the runtime. One non-null pointer of the three is enough to show
// that an earlier case already ran.
#define REQUIRE_NOTHING_BUILT()                                                                    \
    if (SOMClassMgrObject || ComPortClassData.classObject || M_ComPortClassData.classObject)       \
    GTEST_SKIP() << "needs a process in which the runtime has not started"

// ---- The first call ---------------------------------------------------------

TEST(NewClass, FirstCallStartsTheRuntimeOnceAndBuildsBothClasses) {
    REQUIRE_NOTHING_BUILT();
    // Must exist before the first call, because the checks at the end cover whatever that call
    // reports or prints.
    SomCapture capture;
    SOMClass* cls = ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(runtimeCalls().environmentNew, 1);
    EXPECT_EQ(runtimeCalls().constructClass, 2) << "the metaclass, then the class";
    EXPECT_EQ(ComPortClassData.classObject, cls);
    EXPECT_NE(M_ComPortClassData.classObject, nullptr);
    EXPECT_TRUE(capture.errors().empty());
    EXPECT_EQ(capture.printed(), "");
}

TEST(NewClass, ClassIdentityParentAndMetaclass) {
    SOMClass* cls = ComPortNewClass(1, 2);
    SOMClass* meta = M_ComPortNewClass(1, 2);
    ASSERT_NE(cls, nullptr);
    ASSERT_NE(meta, nullptr);
    SOMClass* object = SOMObjectClassData.classObject;
    SOMClass* somClass = SOMClassClassData.classObject;

    EXPECT_STREQ(SOMClass_somGetName(cls), "ComPort");
    EXPECT_EQ(SOMClass_somGetParent(cls), object);
    EXPECT_EQ(classOf(cls), meta) << "the class object is an instance of M_ComPort";
    EXPECT_STREQ(SOMClass_somGetName(meta), "M_ComPort");
    EXPECT_EQ(SOMClass_somGetParent(meta), somClass);
    EXPECT_EQ(classOf(meta), classOf(somClass)) << "the metaclass's class is SOMClass's class";
    EXPECT_EQ(M_ComPortClassData.classObject, meta);

    EXPECT_EQ(ComPortCClassData.parentMtab, SOMClass_somGetClassMtab(object));
    EXPECT_EQ(M_ComPortCClassData.parentMtab, SOMClass_somGetClassMtab(somClass));
    EXPECT_NE(M_ComPortCClassData.instanceDataToken, nullptr);

    // Registered as version 1.2.
    somId name = somIdFromString("ComPort");
    // The manager finds a class only if the registered version satisfies the request: asking for
    // 1.2 succeeds, while asking for minor 3 of the same class yields null.
    EXPECT_EQ(SOMClassMgr_somFindClass(SOMClassMgrObject, name, 1, 2), cls);
    EXPECT_EQ(SOMClassMgr_somFindClass(SOMClassMgrObject, name, 1, 3), nullptr);
    EXPECT_EQ(SOMClassMgr_somFindClass(SOMClassMgrObject, somIdFromString("M_ComPort"), 1, 2),
              meta);
}

TEST(NewClass, ObjectsCarryAZeroedRecordAtTheDataToken) {
    ComPort* port = ComPortNew();
    ASSERT_NE(port, nullptr);
    auto* obj = reinterpret_cast<SOMObject*>(port);
    EXPECT_EQ(classOf(obj), ComPortClassData.classObject);
    auto* record =
        static_cast<unsigned char*>(somDataResolve(obj, ComPortCClassData.instanceDataToken));
    ASSERT_NE(record, nullptr);
    // Resolving through the token and the library's own accessor must lead to the same address, or
    // the methods would work on different storage from the one the runtime reserved.
    EXPECT_EQ(static_cast<void*>(record), comport::record(port));
    EXPECT_GE(record, reinterpret_cast<unsigned char*>(obj) + sizeof(SOMAny));
    // The token is the offset plus one, so subtracting one and adding the record size gives the
    // record's end. A token of 9, for example, would mean offset 8, and the instance must then be
    // at least 8 + sizeof(ComPortData) bytes long.
    EXPECT_GE(SOMClass_somGetInstanceSize(ComPortClassData.classObject),
              bits(ComPortCClassData.instanceDataToken) - 1 + sizeof(ComPortData));
    for (size_t i = 0; i < sizeof(ComPortData); ++i)
        ASSERT_EQ(record[i], 0) << "byte " << i;
    SOMObject_somFree(port);
}

TEST(NewClass, ConcurrentFirstCallsBuildOneClass) {
    REQUIRE_NOTHING_BUILT();
    constexpr int kThreads = 4;
    // Holds the threads back until all of them exist. Without it the first thread could finish
    // building before the last one started, and the first calls would not overlap.
    std::atomic<bool> go{false};
    SOMClass* results[kThreads] = {};
    SOMClass* metas[kThreads] = {};
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing its own copy. Each thread
    // writes only its own slot of the two arrays, and the slots are read after the joins, so they
    // need no lock.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            results[i] = ComPortNewClass(1, 2);
            metas[i] = M_ComPortNewClass(1, 2);
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    ASSERT_NE(results[0], nullptr);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], results[0]) << "thread " << i;
        // Compares with the class of the finished class object, which also proves that the
        // metaclass handed to each thread is the one ComPort was really built with.
        EXPECT_EQ(metas[i], classOf(results[0])) << "thread " << i;
    }
    EXPECT_EQ(ComPortClassData.classObject, results[0]);
}

// ---- Later calls ------------------------------------------------------------

TEST(NewClass, LaterCallsReturnTheSameObjectsAndCallNothing) {
    // These two calls do any building that is still outstanding, so that the count taken below
    // covers later calls only and the case works in a fresh process as well as a used one.
    SOMClass* cls = ComPortNewClass(0, 0);
    SOMClass* meta = M_ComPortNewClass(0, 0);
    SomCapture capture;
    int before = runtimeCalls().runtimeTotal();
    EXPECT_EQ(ComPortNewClass(0, 0), cls);
    EXPECT_EQ(ComPortNewClass(1, 2), cls);
    EXPECT_EQ(M_ComPortNewClass(1, 2), meta);
    // The total leaves out queryModuleHandle, which is counted separately. It does include printf,
    // so a version complaint would show up here too.
    EXPECT_EQ(runtimeCalls().runtimeTotal(), before) << "no call into the runtime";
    EXPECT_TRUE(capture.errors().empty());
}

// ---- Version numbers -----------------------------------------------------------

struct VersionCase {
    int32_t major;
    int32_t minor;
    bool refused;
};
// The rows follow one rule: a major other than 0 or 1 is refused, and so is a minor above 2. The
// two are judged separately, so 0/3 fails on its minor alone and -1/0 on its major alone, while
// 1/-7 passes because a low minor is no obstacle.
const VersionCase kVersionCases[] = {
    {0, 0, false}, {1, 0, false}, {0, 2, false}, {1, 2, false}, {1, -7, false},
    {1, 3, true},  {2, 0, true},  {-1, 0, true}, {0, 3, true},
};

void expectVersionHandling(SOMClass* (*newClass)(int32_t, int32_t), const char* text,
                           const char* file) {
    // Builds the class with an accepted pair first, so every row of the table is a later call and
    // has a known object to be compared with.
    SOMClass* built = newClass(0, 0);
    for (const VersionCase& v : kVersionCases) {
        // A new capture for each row keeps reports from adding up; the check for exactly one error
        // depends on it.
        SomCapture capture;
        SOMClass* result = newClass(v.major, v.minor);
        std::string label = std::to_string(v.major) + "/" + std::to_string(v.minor);
        EXPECT_EQ(result, built) << label;
        if (!v.refused) {
            EXPECT_EQ(capture.printed(), "") << label;
            EXPECT_TRUE(capture.errors().empty()) << label;
            continue;
        }
        EXPECT_EQ(capture.printed(), text) << label;
        std::vector<somtest::ErrorReport> errors = capture.errors();
        // Guards the errors[0] accesses below. A fatal assertion returns from this helper only,
        // which is why the helper returns void, and it leaves the remaining rows unchecked.
        ASSERT_EQ(errors.size(), 1u) << label;
        EXPECT_EQ(errors[0].code, 20079) << label;
        EXPECT_EQ(errors[0].file, file) << label;
        // Only the sign is checked, so that editing the library source does not break the test.
        EXPECT_GT(errors[0].line, 0) << label;
    }
}

TEST(NewClass, VersionPairsArePrintedAndReportedButNeverStopTheCall) {
    expectVersionHandling(&ComPortNewClass, "ComPortNewClass: Error, bad version numbers.\n",
                          "comport_class.cpp");
}

TEST(NewClass, MetaclassVersionPairsLikewise) {
    expectVersionHandling(&M_ComPortNewClass, "M_ComPortNewClass: Error, bad version numbers.\n",
                          "m_comport_class.cpp");
}

TEST(NewClass, RefusedVersionOnTheFirstCallStillBuildsTheClass) {
    REQUIRE_NOTHING_BUILT();
    SomCapture capture;
    SOMClass* cls = ComPortNewClass(2, 0);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls, ComPortClassData.classObject);
    // One report, although this call has to build the metaclass as well: the refused pair is not
    // complained about a second time on the metaclass's behalf.
    EXPECT_EQ(capture.codes(), std::vector<int32_t>{20079});
    EXPECT_EQ(capture.printed(), "ComPortNewClass: Error, bad version numbers.\n");
}

// ---- Failures of the runtime ------------------------------------------------------

TEST(NewClassFailure, NoClassManagerIsReportedAndNothingIsBuilt) {
    REQUIRE_NOTHING_BUILT();
    SomCapture capture;
    // With the flag set somEnvironmentNew does nothing, so both entry points find no class
    // manager. It has to be cleared again before the last call of this case, which expects a
    // normal build.
    bindingtest::refuseEnvironment = true;
    EXPECT_EQ(ComPortNewClass(1, 2), nullptr);
    EXPECT_EQ(M_ComPortNewClass(1, 2), nullptr);
    bindingtest::refuseEnvironment = false;

    // Each entry point reports its own failure with the same code; only the file name recorded
    // with the error tells them apart.
    EXPECT_EQ(capture.codes(), (std::vector<int32_t>{20149, 20149}));
    EXPECT_EQ(capture.errors()[0].file, "comport_class.cpp");
    EXPECT_EQ(capture.errors()[1].file, "m_comport_class.cpp");
    EXPECT_EQ(runtimeCalls().objectNewClass, 0) << "no later step ran";
    EXPECT_EQ(runtimeCalls().constructClass, 0);
    EXPECT_EQ(ComPortClassData.classObject, nullptr);

    // Once the runtime can start, the class is built as usual.
    EXPECT_NE(ComPortNewClass(1, 2), nullptr);
}

using bindingtest::HidingManager;

// The lookups name the versions each class is asked for: its parent
// SOMObject as 1.1, its metaclass with no version (0.0), and, for the module
// handle, the file of ComPort 1.2.
TEST(NewClass, LooksUpItsParentMetaclassAndFileWithTheirVersions) {
    REQUIRE_NOTHING_BUILT();
    // Installing starts the runtime and leaves SOMClassMgrObject set, so the check for an unbuilt
    // process has to come first.
    SOMClassMgr* original = HidingManager::install(""); // hides nothing, notes every lookup
    // The list is static and shared by all users of the manager, so it is emptied to leave only
    // the lookups made from here on.
    HidingManager::asked.clear();
    SOMClass* cls = ComPortNewClass(1, 2);
    ASSERT_NE(cls, nullptr);
    // Called for its side effect: it makes the somLocateClassFile lookup expected below. The
    // handle itself does not matter here.
    M_ComPort_clsQueryModuleHandle(cls);
    const std::vector<std::string> asked = HidingManager::asked;
    HidingManager::uninstall(original);
    const std::vector<std::string> expected = {"somFindClass SOMObject 1.1",
                                               "somFindClass M_ComPort 0.0",
                                               "somLocateClassFile ComPort 1.2"};
    for (const std::string& lookup : expected)
        EXPECT_NE(std::find(asked.begin(), asked.end(), lookup), asked.end())
            << lookup << " not among " << ::testing::PrintToString(asked);
    // No other lookup of these three names, with other versions.
    for (const std::string& lookup : asked) {
        // The spaces on both sides make these whole-name matches. "somFindClass M_ComPort 0.0"
        // does not contain " ComPort " because an underscore, not a space, precedes that part.
        // Together with the loop above this checks both directions, though neither the order of
        // the lookups nor repeats.
        const bool ours = lookup.find(" SOMObject ") != std::string::npos ||
                          lookup.find(" M_ComPort ") != std::string::npos ||
                          lookup.find(" ComPort ") != std::string::npos;
        if (ours) {
            EXPECT_NE(std::find(expected.begin(), expected.end(), lookup), expected.end())
                << lookup;
        }
    }
}

TEST(NewClassFailure, MissingParentIsReportedAndNothingIsBuilt) {
    REQUIRE_NOTHING_BUILT();
    SOMClassMgr* original = HidingManager::install("SOMObject");
    SomCapture capture;
    EXPECT_EQ(ComPortNewClass(1, 2), nullptr);
    EXPECT_EQ(capture.codes(), std::vector<int32_t>{20219});
    EXPECT_EQ(M_ComPortClassData.classObject, nullptr) << "the metaclass step did not run";
    EXPECT_EQ(ComPortClassData.classObject, nullptr);

    // The runtime's own manager must be back before the retry, which shows that a failed attempt
    // leaves nothing behind that blocks a later build.
    HidingManager::uninstall(original);
    EXPECT_NE(ComPortNewClass(1, 2), nullptr);
}

TEST(NewClassFailure, MissingMetaclassIsReportedAndTheClassIsNotBuilt) {
    REQUIRE_NOTHING_BUILT();
    // Hides the metaclass from lookup by name only. M_ComPortNewClass can still construct it, so
    // the failure comes when ComPort then asks the manager for it.
    SOMClassMgr* original = HidingManager::install("M_ComPort");
    SomCapture capture;
    // Read after install, because install itself calls somConstructClass for the hiding manager's
    // class and that call must not count towards the difference.
    int constructions = runtimeCalls().constructClass;
    EXPECT_EQ(ComPortNewClass(1, 2), nullptr);
    EXPECT_EQ(capture.codes(), std::vector<int32_t>{20229});
    EXPECT_NE(M_ComPortClassData.classObject, nullptr) << "the metaclass itself was built";
    EXPECT_EQ(runtimeCalls().constructClass, constructions + 1) << "only the metaclass";
    EXPECT_EQ(ComPortClassData.classObject, nullptr);

    HidingManager::uninstall(original);
    // The metaclass survives from the failed attempt, so this retry has only the class itself left
    // to build.
    EXPECT_NE(ComPortNewClass(1, 2), nullptr);
}

TEST(NewClassFailure, MetaclassWithoutSOMClassIsReported) {
    REQUIRE_NOTHING_BUILT();
    // SOMClass is the parent of M_ComPort, so hiding it gives the metaclass the same
    // missing-parent code, 20219, that ComPort gives when SOMObject is hidden.
    SOMClassMgr* original = HidingManager::install("SOMClass");
    SomCapture capture;
    EXPECT_EQ(M_ComPortNewClass(1, 2), nullptr);
    EXPECT_EQ(capture.codes(), std::vector<int32_t>{20219});
    EXPECT_EQ(capture.errors()[0].file, "m_comport_class.cpp");
    EXPECT_EQ(M_ComPortClassData.classObject, nullptr);
    HidingManager::uninstall(original);
}

// ---- The method table ----------------------------------------------------------

struct Row {
    // Index of the method's word, counted from the start of ComPortClassData.
    int slot;
    int reg;
    const char* name;
    // Read through the member of that name, independently of slot, so that comparing the two
    // exposes a record whose layout has drifted from the table.
    somMToken token;
};
// Expands the method list into one row per method. The tokens are copied at the time of the call,
// so the class must be built first; rows taken earlier would not hold the registered tokens.
std::vector<Row> rows() {
    return {
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    {slot, reg, #name, ComPortClassData.name},
#include <comport_methods.h>
#undef COMPORT_METHOD
    };
}

TEST(MethodTable, EverySlotResolvesToTheMethodOfItsRow) {
    SOMClass* cls = ComPortNewClass(1, 2);
    ComPort* port = ComPortNew();
    auto* obj = reinterpret_cast<SOMObject*>(port);
    // Views the record as an array of token-sized words, the way a client compiled against fixed
    // positions reaches it. The order of the members is therefore part of the interface.
    auto* words = reinterpret_cast<somMToken*>(&ComPortClassData);
    std::vector<Row> table = rows();
    ASSERT_EQ(table.size(), 57u);

    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(words[row.slot], row.token) << "word " << row.slot;
        somMethodInfo info{};
        ASSERT_EQ(somGetMethodInfoByToken(cls, words[row.slot], &info), 1);
        EXPECT_STREQ(somStringFromId(info.name), row.name);
        EXPECT_STREQ(somStringFromId(info.descriptor), "----");
        // Resolving on an instance goes through the object's method table, while the info comes
        // from the class; both must name the same procedure.
        EXPECT_EQ(somResolve(obj, words[row.slot]), info.method);
        EXPECT_NE(info.applyStub, nullptr);
        EXPECT_NE(info.redispatchStub, nullptr);
        EXPECT_NE(info.applyStub, info.method);
        EXPECT_NE(info.redispatchStub, info.method);
    }
    SOMObject_somFree(port);
}

TEST(MethodTable, MethodsWereAddedInRegistrationOrder) {
    ComPortNewClass(1, 2);
    // Each added method takes the next entry after the inherited ones, in
    // this order, written out here rather than taken from the method table.
    static const char* const registrationOrder[] = {
        "OS2COMInit",
        "OS2COMExit",
        "OS2COMSuspend",
        "OS2COMResume",
        "IsOpen",
        "RaiseDTR",
        "LowerDTR",
        "RaiseRTS",
        "LowerRTS",
        "BringRTSUp",
        "BufferSize",
        "BytesInOurBuffer",
        "ClosePort",
        "SetComPortInfo",
        "SendByte",
        "SendBytes",
        "GetByte",
        "GetBytes",
        "SetXONXOFF",
        "GetXONXOFF",
        "GotXOFF",
        "CancelXOFF",
        "SetRTSCTS",
        "GetRTSCTS",
        "FlushBuffer",
        "FlushIncoming",
        "FlushOutgoing",
        "SendCR",
        "SendLF",
        "SendCRLF",
        "SendString",
        "SendStringCR",
        "ModemStatus",
        "SendBreak",
        "QuickHangup",
        "GetInstRecvCPS",
        "GetAvgRecvCPS",
        "GetAvgSendCPS",
        "ResetAvgCPS",
        "MasterLock",
        "ExclusiveLock",
        "MasterUnLock",
        "ExclusiveUnLock",
        "QueryExclusiveLockName",
        "QueryExclusiveLock",
        "QuerySignalRD",
        "QuerySignalSD",
        "QueryCOMHandle",
        "QueryCOMStatus",
        "EmptyOS2Buffer",
        "DisableFIFOs",
        "EnableFIFOs",
        "SetOS2DCB",
        "GetBytesInBuffer",
        "RestoreCOMParameters",
        "SaveCOMParameters",
        "ChunkIn",
    };
    const std::vector<Row> table = rows();
    ASSERT_EQ(table.size(), std::size(registrationOrder));
    // The number of entries taken over from SOMObject. It is read from the parent's table rather
    // than written as a constant, so the test does not depend on how many methods the runtime
    // defines.
    const uint32_t inherited = ComPortCClassData.parentMtab->entryCount;
    for (uint32_t i = 0; i < std::size(registrationOrder); ++i) {
        const char* name = registrationOrder[i];
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&](const Row& r) { return std::strcmp(r.name, name) == 0; });
        ASSERT_NE(row, table.end()) << name;
        // Tokens count from one: OS2COMInit, at i = 0, must have inherited + 1, and ChunkIn, at i
        // = 56, inherited + 57. Inserting or moving a registration shifts every token after it.
        EXPECT_EQ(bits(row->token), inherited + 1 + i) << name;
    }
    EXPECT_EQ(ComPortClassData.classObject->mtab->classObject, M_ComPortClassData.classObject);
    // Exactly 57 more than the parent: replacing somUninit reuses the inherited entry and adds
    // none.
    EXPECT_EQ(SOMClass_somGetClassMtab(ComPortClassData.classObject)->entryCount, inherited + 57);
}

// Of what ComPort inherits it replaces somUninit alone (so that freeing a
// running object ends it first); every other inherited entry is the parent's.
TEST(MethodTable, TheOneInheritedMethodReplacedIsSomUninit) {
    SOMClass* cls = ComPortNewClass(1, 2);
    const somMethodTab* parent = ComPortCClassData.parentMtab;
    const somMethodTab* own = SOMClass_somGetClassMtab(cls);
    // Turns the one-based token into the zero-based index used for entries.
    const auto uninit = static_cast<uint32_t>(bits(SOMObjectClassData.somUninit) - 1);
    // Runs to the parent's count only, since ComPort's own methods follow in its table and have no
    // counterpart in the parent's.
    for (uint32_t i = 0; i < parent->entryCount; ++i) {
        if (i == uninit)
            EXPECT_NE(own->entries[i], parent->entries[i]) << "somUninit";
        else
            EXPECT_EQ(own->entries[i], parent->entries[i]) << "inherited entry " << i;
    }
}

TEST(MethodTable, StubsAreDistinctPerMethod) {
    SOMClass* cls = ComPortNewClass(1, 2);
    std::vector<somMethodPtr> seen;
    for (const Row& row : rows()) {
        somMethodInfo info{};
        ASSERT_EQ(somGetMethodInfo(cls, somIdFromString(row.name), &info), 1);
        // Three pointers per method, 171 in all, go into one list, so a stub shared between two
        // methods is caught as well as one that equals a method.
        seen.push_back(info.method);
        seen.push_back(info.applyStub);
        seen.push_back(info.redispatchStub);
    }
    // Sorting brings equal pointers together, so finding no equal neighbours proves that the whole
    // list is free of duplicates.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

} // namespace
