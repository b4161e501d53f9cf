// libosservices.so exports its C API and nothing of the C++ it is written in:
// no template instances of the standard library, no class of the layer.
#include "library_symbols.h"
#include "os_services.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool isServiceName(const std::string& name) {
    for (const char* prefix : {"Dos", "Win", "Os"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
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

} // namespace
