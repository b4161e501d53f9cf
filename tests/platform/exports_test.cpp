// libosservices.so exports its C API and nothing of the C++ it is written in:
// no template instances of the standard library, no class of the layer. The
// build tree's library adds the test seams under a version of their own; the
// library that is installed has none of them.
#include "library_symbols.h"
#include "os_services.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

bool isServiceName(const std::string& name) {
    for (const char* prefix : {"Dos", "Win", "Os"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

bool isTestSeam(const std::string& name) {
    return name.rfind("OsTest", 0) == 0;
}

TEST(Exports, ServicesLibraryExportsOnlyItsCApi) {
    std::string path = testsupport::loadedLibrary("libosservices.so.1");
    ASSERT_FALSE(path.empty());
    auto symbols = testsupport::definedSymbols(path);
    for (const char* name : {"DosOpen", "DosDevIOCtl", "WinMessageBox", "OsRegisterDevicePath",
                             "OsSetNoticeHook", "OsSetTraceHook", "OsErrorText", "OsWaitReadable",
                             "OsSetInputQueued", "OsQueryDeviceGone"})
        EXPECT_EQ(symbols.count(name), 1u) << name;
    for (const auto& [name, version] : symbols)
        EXPECT_TRUE(isServiceName(name)) << name << " is exported";
}

// The two links of the layer's objects differ in the seams alone: the
// installed one exports every public name the build tree's does, under the
// public version, and not one OsTest name.
TEST(Exports, InstalledServicesLibraryHasNoTestSeams) {
    const std::string installed = OSSERVICES_INSTALLED;
    EXPECT_EQ(testsupport::soname(installed), "libosservices.so.1");
    auto shipped = testsupport::definedSymbols(installed);
    auto built = testsupport::definedSymbols(testsupport::loadedLibrary("libosservices.so.1"));
    ASSERT_EQ(built.count("OsTestOpenHandleCount"), 1u)
        << "the build tree's library lost its seams";

    std::map<std::string, std::string> expected;
    for (const auto& [name, version] : built) {
        if (isTestSeam(name))
            EXPECT_EQ(version, "COMPORT_TESTING") << name;
        else
            expected[name] = version;
    }
    EXPECT_EQ(shipped, expected);
    for (const auto& [name, version] : shipped)
        EXPECT_EQ(version, "COMPORT_1.2") << name;
}

} // namespace
