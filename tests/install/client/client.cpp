// A C++ client of the installed library, through the C++ usage binding.
#include <comport.hpp>
#include <comport_os.h>

#include <cstdio>
#include <string>

int main() {
    int failures = 0;
    // A failed check only adds to the count, so later calls still run; the count decides the exit
    // status.
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "c++ client: %s failed\n", what);
            ++failures;
        }
    };
    ComPort* port = ComPort::New();
    if (!port) {
        std::fprintf(stderr, "c++ client: no object\n");
        return 1;
    }
    // Set before OS2COMInit so that the reader's end notice comes here, not to standard error. The
    // lambda captures nothing, so it converts to a plain function pointer.
    OsSetNoticeHook([](const char*, const char*, void*) -> uint32_t { return MBID_OK; }, nullptr);
    check(std::string(OsErrorText(NO_ERROR)) == "no error", "OsErrorText");
    port->OS2COMInit();
    check(port->IsOpen() == 0, "IsOpen");
    check(port->MasterLock() == 1, "MasterLock");
    // Still 0 after MasterLock succeeded: the exclusive lock is a separate one.
    check(port->QueryExclusiveLock() == 0, "QueryExclusiveLock");
    check(port->ExclusiveLock("c++ client") == 1, "ExclusiveLock");
    char name[81] = {};
    check(port->QueryExclusiveLockName(name) == 1 && std::string(name) == "c++ client",
          "QueryExclusiveLockName");
    check(ComPort::ModuleHandle() != 0, "ModuleHandle");
    // Ends the reader thread, so it comes before somFree releases the object.
    port->OS2COMExit();
    port->somFree();
    if (failures == 0) std::printf("c++ client: ok\n");
    return failures == 0 ? 0 : 1;
}
