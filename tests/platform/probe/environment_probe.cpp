// Prints what the services layer makes of its environment variables, and
// whether the kernel started this process in secure-execution mode.
#include "os_services.h"

#include <cstdio>
#include <initializer_list>
#include <sys/auxv.h>

// LeakSanitizer cannot stop a process that is not dumpable (a setuid one),
// and such a process cannot read its own environment to be told so.
extern "C" __attribute__((used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}

int main() {
    std::printf("secure=%lu\n", getauxval(AT_SECURE));
    for (const char* name : {"COM1", "\\PIPE\\x"}) {
        char path[512] = {};
        APIRET rc = OsResolveDeviceName(name, path, sizeof path);
        std::printf("%s=%s\n", name, rc == NO_ERROR ? path : "?");
    }
    return 0;
}
