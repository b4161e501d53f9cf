// Counts the calls the class library makes into the object-model runtime
// and the module lookup of the services layer. The test program defines
// these functions itself, so that the library's calls reach them first; each
// counts and hands the call on to the real one.
#pragma once

#include <atomic>
#include <cstdint>

namespace bindingtest {

struct RuntimeCalls {
    std::atomic<int> environmentNew{0};
    std::atomic<int> objectNewClass{0};
    std::atomic<int> classNewClass{0};
    std::atomic<int> constructClass{0};
    std::atomic<int> idFromString{0};
    std::atomic<int> testCls{0};
    std::atomic<int> resolve{0};
    std::atomic<int> printf{0};
    std::atomic<int> queryModuleHandle{0};

    int runtimeTotal() const {
        return environmentNew + objectNewClass + classNewClass + constructClass + idFromString +
               testCls + resolve + printf;
    }
};

RuntimeCalls& runtimeCalls();

// While set, somEnvironmentNew does nothing: the runtime cannot start.
extern std::atomic<bool> refuseEnvironment;

} // namespace bindingtest
