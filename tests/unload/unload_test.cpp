// A client that loads the class library at run time, unloads it and loads it
// again. The runtime keeps the classes for the whole process, so the class
// library and the services library it pulls in stay mapped after dlclose.
// This executable links the runtime only, so nothing else holds them.
#include <som.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

struct MetaClassData {
    SOMClass* classObject;
    somMToken clsQueryModuleHandle;
};

// Loads the class library, builds ComPort and asks its metaclass for the
// module handle, as a client that knows only the exported names would.
int32_t loadAndQueryModuleHandle(void** library) {
    *library = dlopen(COMPORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!*library) {
        ADD_FAILURE() << dlerror();
        return 0;
    }
    using NewClass = SOMClass* (*)(int32_t, int32_t);
    auto newClass = reinterpret_cast<NewClass>(dlsym(*library, "ComPortNewClass"));
    auto* meta = static_cast<MetaClassData*>(dlsym(*library, "M_ComPortClassData"));
    if (!newClass || !meta) {
        ADD_FAILURE() << "exports missing";
        return 0;
    }
    SOMClass* cls = newClass(1, 0);
    if (!cls) {
        ADD_FAILURE() << "no class";
        return 0;
    }
    auto query = reinterpret_cast<int32_t (*)(SOMClass*)>(
        somResolve(reinterpret_cast<SOMObject*>(cls), meta->clsQueryModuleHandle));
    return query(cls);
}

bool stillMapped(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(Unload, ClassLibraryCanBeLoadedUnloadedAndLoadedAgain) {
    void* first = nullptr;
    const int32_t module = loadAndQueryModuleHandle(&first);
    EXPECT_NE(module, 0);
    ASSERT_EQ(dlclose(first), 0);
    EXPECT_TRUE(stillMapped(COMPORT_LIBRARY));
    EXPECT_TRUE(stillMapped(OSSERVICES_LIBRARY));

    void* second = nullptr;
    EXPECT_EQ(loadAndQueryModuleHandle(&second), module);
    EXPECT_EQ(second, first) << "the same mapping";
    dlclose(second);
}

} // namespace
