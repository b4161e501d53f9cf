// Descriptors this process has open now, for tests that check nothing leaks.
#pragma once

#include <dirent.h>

namespace testsupport {

inline int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

} // namespace testsupport
