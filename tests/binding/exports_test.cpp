// libComPort.so exports exactly its entry points and class-data records,
// and loading it runs no initialiser of its own.
#include <comport.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

// The historical names of the records, as an old client declares them.
extern "C" {
extern ComPortClassDataStructure _ComPortClassData;
extern ComPortCClassDataStructure _ComPortCClassData;
extern M_ComPortClassDataStructure _M_ComPortClassData;
extern M_ComPortCClassDataStructure _M_ComPortCClassData;
}

namespace {

std::string libraryPath() {
    Dl_info where{};
    if (!dladdr(reinterpret_cast<void*>(&ComPortNewClass), &where) || !where.dli_fname) return {};
    return where.dli_fname;
}

std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return {};
    std::string out;
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0)
        out.append(chunk.data(), n);
    return out;
}

TEST(Exports, ExactlyTheEntryPointsAndRecords) {
    std::string path = libraryPath();
    ASSERT_NE(path.find("libComPort.so"), std::string::npos) << path;
    std::istringstream lines(run("nm -D --defined-only '" + path + "'"));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (!name.empty()) names.insert(name);
    }
    const std::set<std::string> expected = {
        "_ComPortCClassData",  "_ComPortClassData",  "ComPortNewClass",  "_M_ComPortCClassData",
        "_M_ComPortClassData", "M_ComPortNewClass",  "ComPortClassData", "ComPortCClassData",
        "M_ComPortClassData",  "M_ComPortCClassData"};
    EXPECT_EQ(names, expected);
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
    std::string symbols = run("nm '" + libraryPath() + "'");
    if (symbols.empty()) GTEST_SKIP() << "the library carries no symbol table";
    EXPECT_EQ(symbols.find("_GLOBAL__sub_I"), std::string::npos)
        << "a static object with a dynamic initialiser";
}

} // namespace
