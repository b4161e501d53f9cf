// Prints what the services layer makes of its environment variables, and
// whether the kernel started this process in secure-execution mode.
#include "os_services.h"

#include <cstdio>
#include <initializer_list>
#include <sys/auxv.h>

int main() {
    std::printf("secure=%lu\n", getauxval(AT_SECURE));
    for (const char* name : {"COM1", "\\PIPE\\x"}) {
        char path[512] = {};
        APIRET rc = OsResolveDeviceName(name, path, sizeof path);
        std::printf("%s=%s\n", name, rc == NO_ERROR ? path : "?");
    }
    return 0;
}
