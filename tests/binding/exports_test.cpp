// libComPort.so exports exactly its entry points and class-data records,
// and loading it runs no initialiser of its own.
#include "library_symbols.h"

#include <comport.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

// The historical names of the records, as an old client declares them.
extern "C" {
extern ComPortClassDataStructure _ComPortClassData;
extern ComPortCClassDataStructure _ComPortCClassData;
extern M_ComPortClassDataStructure _M_ComPortClassData;
extern M_ComPortCClassDataStructure _M_ComPortCClassData;
}

namespace {

using testsupport::definedSymbols;

std::string libraryPath() {
    return testsupport::loadedLibrary("libComPort.so.1");
}

TEST(Exports, ExactlyTheEntryPointsAndRecords) {
    std::string path = libraryPath();
    ASSERT_NE(path.find("libComPort.so"), std::string::npos) << path;
    std::set<std::string> names;
    for (const auto& [name, version] : definedSymbols(path))
        names.insert(name);
    const std::set<std::string> expected = {
        "_ComPortCClassData",  "_ComPortClassData",  "ComPortNewClass",  "_M_ComPortCClassData",
        "_M_ComPortClassData", "M_ComPortNewClass",  "ComPortClassData", "ComPortCClassData",
        "M_ComPortClassData",  "M_ComPortCClassData"};
    EXPECT_EQ(names, expected);
}

// Clients take copy relocations of the class-data records, so a change of
// the interface must change the soname; every name carries its version (the
// build tree's test seams theirs, which no installed library has).
TEST(Exports, EachLibraryHasAVersionedSonameAndVersionedSymbols) {
    for (const char* name : {"libComPort.so.1", "libsomrt.so.1", "libosservices.so.1"}) {
        std::string path = testsupport::loadedLibrary(name);
        SCOPED_TRACE(name);
        ASSERT_FALSE(path.empty()) << "not loaded under its soname";
        EXPECT_EQ(testsupport::soname(path), name);
        auto symbols = definedSymbols(path);
        EXPECT_FALSE(symbols.empty());
        for (const auto& [symbol, version] : symbols) {
            const bool seam = symbol.rfind("OsTest", 0) == 0;
            EXPECT_EQ(version, seam ? "COMPORT_TESTING" : "COMPORT_1.2") << symbol;
        }
    }
}

TEST(Exports, UnderscoreNamesAreTheSameRecords) {
    // This program refers to both names of each record; whether it holds
    // copies of them or not, both names must be the one record the library fills.
    EXPECT_EQ(static_cast<void*>(&_ComPortClassData), static_cast<void*>(&ComPortClassData));
    EXPECT_EQ(static_cast<void*>(&_ComPortCClassData), static_cast<void*>(&ComPortCClassData));
    EXPECT_EQ(static_cast<void*>(&_M_ComPortClassData), static_cast<void*>(&M_ComPortClassData));
    EXPECT_EQ(static_cast<void*>(&_M_ComPortCClassData), static_cast<void*>(&M_ComPortCClassData));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ComPortClassData"), static_cast<void*>(&ComPortClassData));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "ComPortClassData"), static_cast<void*>(&ComPortClassData));

    SOMClass* cls = ComPortNewClass(1, 2);
    EXPECT_EQ(_ComPortClassData.classObject, cls);
    EXPECT_EQ(_ComPortClassData.SetComPortInfo, ComPortClassData.SetComPortInfo);
    EXPECT_EQ(_ComPortCClassData.instanceDataToken, ComPortCClassData.instanceDataToken);
    EXPECT_EQ(_M_ComPortClassData.clsQueryModuleHandle, M_ComPortClassData.clsQueryModuleHandle);
}

TEST(Exports, LoadingRunsNoInitialiser) {
    std::string symbols = testsupport::runCommand("nm '" + libraryPath() + "'");
    if (symbols.empty()) GTEST_SKIP() << "the library carries no symbol table";
    EXPECT_EQ(symbols.find("_GLOBAL__sub_I"), std::string::npos)
        << "a static object with a dynamic initialiser";
}

} // namespace
