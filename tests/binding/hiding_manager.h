// A class manager that knows nothing of one chosen class: somFindClass and
// somLocateClassFile answer null for that name and ask the runtime's own
// manager for every other. Installed in place of SOMClassMgrObject, it makes
// the runtime's failures happen on purpose.
#pragma once

#include <som.h>

#include <string>
#include <vector>

namespace bindingtest {

struct HidingManager {
    using FindProc = SOMClass* (*)(SOMClassMgr*, somId, int32_t, int32_t);
    using LocateProc = const char* (*)(SOMClassMgr*, somId, int32_t, int32_t);

    static inline std::string hidden;
    // Every lookup made through this manager: "somFindClass NAME MAJOR.MINOR".
    static inline std::vector<std::string> asked;
    static inline FindProc find = nullptr;
    static inline LocateProc locate = nullptr;
    static inline SOMClass* underConstruction = nullptr;

    static void note(const char* what, somId name, int32_t major, int32_t minor) {
        asked.push_back(std::string(what) + " " + somStringFromId(name) + " " +
                        std::to_string(major) + "." + std::to_string(minor));
    }
    static SOMClass* findClass(SOMClassMgr* mgr, somId name, int32_t major, int32_t minor) {
        note("somFindClass", name, major, minor);
        if (hidden == somStringFromId(name)) return nullptr;
        return find(mgr, name, major, minor);
    }
    static const char* locateClassFile(SOMClassMgr* mgr, somId name, int32_t major, int32_t minor) {
        note("somLocateClassFile", name, major, minor);
        if (hidden == somStringFromId(name)) return nullptr;
        return locate(mgr, name, major, minor);
    }
    static void construct(SOMClass* parent, SOMClass* metaclass) {
        SOMClass* cls = SOMClass_somNew(metaclass);
        underConstruction = cls;
        SOMClass_somInitClass(cls, "HidingManager", parent, 0, 0, 1, 0);
        SOMClass_somOverrideSMethod(cls, somIdFromString("somFindClass"), SOM_METHOD(&findClass));
        SOMClass_somOverrideSMethod(cls, somIdFromString("somLocateClassFile"),
                                    SOM_METHOD(&locateClassFile));
        SOMClass_somClassReady(cls);
    }
    template <typename Proc>
    static Proc implementation(SOMClass* cls, const char* name) {
        somMethodInfo info{};
        somGetMethodInfo(cls, somIdFromString(name), &info);
        return reinterpret_cast<Proc>(info.method);
    }

    // Puts a manager that hides `name` in place of the runtime's; returns the original.
    static SOMClassMgr* install(const std::string& name) {
        SOMClassMgr* original = somEnvironmentNew();
        SOMClass* mgrClass = SOMClassMgrClassData.classObject;
        find = implementation<FindProc>(mgrClass, "somFindClass");
        locate = implementation<LocateProc>(mgrClass, "somLocateClassFile");
        if (!underConstruction)
            somConstructClass(&construct, mgrClass, mgrClass->mtab->classObject,
                              &underConstruction);
        hidden = name;
        SOMClass* cls = underConstruction;
        SOMClassMgrObject = SOMClass_somNew(cls);
        return original;
    }
    static void uninstall(SOMClassMgr* original) {
        SOMClassMgr* hiding = SOMClassMgrObject;
        SOMClassMgrObject = original;
        SOMObject_somFree(hiding);
    }
};

} // namespace bindingtest
