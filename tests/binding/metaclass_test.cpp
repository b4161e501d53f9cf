// clsQueryModuleHandle: the handle of the library holding ComPort, looked up
// once and cached, with one trace line per call while tracing is on.
#include "../som/som_capture.h"
#include "hiding_manager.h"
#include "runtime_calls.h"

#include <comport.h>

#include "os_services.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using bindingtest::runtimeCalls;
using somtest::SomCapture;

// Sets the global trace level for one scope. The destructor writes 0, not the previous level, so
// these must not be nested; it also runs when a failed check leaves the test early.
struct TraceLevel {
    explicit TraceLevel(int32_t level) { SOM_TraceLevel = level; }
    ~TraceLevel() { SOM_TraceLevel = 0; }
};

TEST(ModuleHandle, IsTheLibrarysHandleLookedUpOnceThenCached) {
    SOMClass* cls = ComPortNewClass(1, 2);
    int lookups = runtimeCalls().queryModuleHandle;
    int32_t handle = M_ComPort_clsQueryModuleHandle(cls);
    EXPECT_NE(handle, 0);
    // At most one lookup, not exactly one: an earlier test in the same process may have filled the
    // cache.
    EXPECT_LE(runtimeCalls().queryModuleHandle, lookups + 1);
    // Taken again after the first call, so the three repeats must add nothing.
    lookups = runtimeCalls().queryModuleHandle;

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(M_ComPort_clsQueryModuleHandle(cls), handle);
    EXPECT_EQ(runtimeCalls().queryModuleHandle, lookups) << "answered from the cache";

    // The same handle the system gives for the file that holds ComPortNewClass.
    Dl_info where{};
    // Asks the dynamic linker which file holds the entry point, an answer independent of the class
    // manager's. The handle and the located file name are both checked against it.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ComPortNewClass), &where), 0);
    HMODULE expected = 0;
    DosQueryModuleHandle(where.dli_fname, &expected);
    EXPECT_EQ(uint32_t(handle), expected);
    const char* file =
        SOMClassMgr_somLocateClassFile(SOMClassMgrObject, somIdFromString("ComPort"), 1, 2);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file, where.dli_fname);
}

TEST(ModuleHandle, TracesOneLinePerCallAboveLevelZero) {
    SOMClass* cls = ComPortNewClass(1, 2);
    // The source line number is left open, but regex_match has to cover the whole text, so a
    // second line or a missing trailing space fails.
    const std::regex line(
        "\"m_comport_class\\.cpp\": [0-9]+:\tIn M_ComPort:KvComPortM_clsQueryModuleHandle \n");
    for (int32_t level : {1, 2}) {
        TraceLevel trace(level);
        SomCapture capture;
        M_ComPort_clsQueryModuleHandle(cls); // the first may look up; the rest hit the cache
        std::string first = capture.printed();
        EXPECT_TRUE(std::regex_match(first, line)) << first;
        M_ComPort_clsQueryModuleHandle(cls);
        M_ComPort_clsQueryModuleHandle(cls);
        // The capture accumulates, so three calls must give the first line three times over,
        // whether the handle was looked up or cached.
        EXPECT_EQ(capture.printed(), first + first + first) << "level " << level;
    }
    // Zero and negative levels are both silent: tracing needs a level above 0.
    for (int32_t level : {0, -1}) {
        TraceLevel trace(level);
        SomCapture capture;
        M_ComPort_clsQueryModuleHandle(cls);
        M_ComPort_clsQueryModuleHandle(cls);
        EXPECT_EQ(capture.printed(), "") << "level " << level;
    }
}

TEST(ModuleHandle, UnknownFileAnswersZeroAndTheNextCallTriesAgain) {
    SOMClass* cls = ComPortNewClass(1, 2);
    // Once cached, the handle is returned without asking the manager, and hiding the name would
    // have no effect.
    if (runtimeCalls().queryModuleHandle > 0) GTEST_SKIP() << "the handle is cached already";
    // The class is built already, so hiding its name affects only the search for its file.
    SOMClassMgr* original = bindingtest::HidingManager::install("ComPort");
    EXPECT_EQ(M_ComPort_clsQueryModuleHandle(cls), 0);
    EXPECT_EQ(runtimeCalls().queryModuleHandle, 0) << "no name to ask the system for";
    bindingtest::HidingManager::uninstall(original);

    // A zero answer must not be cached: with the manager restored, this call makes the first real
    // lookup.
    EXPECT_NE(M_ComPort_clsQueryModuleHandle(cls), 0);
    EXPECT_EQ(runtimeCalls().queryModuleHandle, 1);
}

TEST(ModuleHandle, ClassObjectIsAnInstanceOfTheMetaclass) {
    SOMClass* cls = ComPortNewClass(1, 2);
    SomCapture capture;
    EXPECT_EQ(somIsObj(cls, M_ComPortClassData.classObject), 1);
    EXPECT_NE(M_ComPort_clsQueryModuleHandle(cls), 0);
    EXPECT_TRUE(capture.errors().empty()) << "the check against M_ComPort passes";
}

} // namespace
