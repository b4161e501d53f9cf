// Counting stand-ins for the runtime entry points the class library calls
// (see runtime_calls.h); each hands the call on to the real function.
#include "runtime_calls.h"

#include <comport.h>

#include "os_services.h"

#include <dlfcn.h>

#include <cstdlib>

namespace bindingtest {

// The counters live in a function-local static, built on the first call, so a wrapper that runs
// while other files' globals are still being set up finds them ready.
RuntimeCalls& runtimeCalls() {
    static RuntimeCalls calls;
    return calls;
}

std::atomic<bool> refuseEnvironment{false};

namespace {

// RTLD_NEXT starts the search after the object that holds this code. A default lookup would find
// the wrapper itself, and the call would recurse without end. F is not checked against the symbol
// found, so each caller must spell out the real function's exact signature.
template <typename F>
F real(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    // Stops at once on a missing symbol, since the wrappers call the result without testing it.
    if (!symbol) std::abort();
    return reinterpret_cast<F>(symbol);
}

} // namespace
} // namespace bindingtest

using bindingtest::real;
using bindingtest::runtimeCalls;

extern "C" {

SOMClassMgr* somEnvironmentNew(void) {
    runtimeCalls().environmentNew += 1;
    // The count has already gone up, so a refused start is counted too.
    if (bindingtest::refuseEnvironment) return nullptr;
    // Being static, the pointer is looked up on the first call that gets here and then kept.
    static auto next = real<SOMClassMgr* (*)()>("somEnvironmentNew");
    return next();
}

SOMClass* SOMObjectNewClass(int32_t major, int32_t minor) {
    runtimeCalls().objectNewClass += 1;
    static auto next = real<SOMClass* (*)(int32_t, int32_t)>("SOMObjectNewClass");
    return next(major, minor);
}

SOMClass* SOMClassNewClass(int32_t major, int32_t minor) {
    runtimeCalls().classNewClass += 1;
    static auto next = real<SOMClass* (*)(int32_t, int32_t)>("SOMClassNewClass");
    return next(major, minor);
}

void somConstructClass(somClassInitRoutine routine, SOMClass* parent, SOMClass* metaclass,
                       SOMClass** classUnderConstruction) {
    runtimeCalls().constructClass += 1;
    static auto next =
        real<void (*)(somClassInitRoutine, SOMClass*, SOMClass*, SOMClass**)>("somConstructClass");
    next(routine, parent, metaclass, classUnderConstruction);
}

somId somIdFromString(const char* text) {
    runtimeCalls().idFromString += 1;
    static auto next = real<somId (*)(const char*)>("somIdFromString");
    return next(text);
}

SOMObject* somTestCls(SOMObject* obj, SOMClass* cls, const char* file, int32_t line) {
    runtimeCalls().testCls += 1;
    static auto next =
        real<SOMObject* (*)(SOMObject*, SOMClass*, const char*, int32_t)>("somTestCls");
    return next(obj, cls, file, line);
}

somMethodPtr somResolve(SOMObject* obj, somMToken token) {
    runtimeCalls().resolve += 1;
    static auto next = real<somMethodPtr (*)(SOMObject*, somMToken)>("somResolve");
    return next(obj, token);
}

int32_t somPrintf(const char* format, ...) {
    runtimeCalls().printf += 1;
    // A variable argument list cannot be passed on to another variadic function, so the call
    // continues in somVprintf, which takes a va_list.
    static auto next = real<int32_t (*)(const char*, va_list)>("somVprintf");
    va_list args;
    va_start(args, format);
    int32_t result = next(format, args);
    va_end(args);
    return result;
}

APIRET DosQueryModuleHandle(const char* moduleName, HMODULE* module) {
    // Kept apart from the other counters: runtimeTotal() leaves this one out.
    runtimeCalls().queryModuleHandle += 1;
    static auto next = real<APIRET (*)(const char*, HMODULE*)>("DosQueryModuleHandle");
    return next(moduleName, module);
}

} // extern "C"
