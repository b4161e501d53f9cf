/* A C client of the installed library: creates a port object and calls it
 * through the dispatched ComPort_<Method> calls. */
#include <comport.h>
#include <comport_os.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "c client: %s failed\n", what);
        ++failures;
    }
}

int main(void) {
    ComPort* port = ComPortNew();
    char name[81] = "";
    if (!port) {
        fprintf(stderr, "c client: no object\n");
        return 1;
    }
    ComPort_OS2COMInit(port);
    check(ComPort_IsOpen(port) == 0, "IsOpen");
    check(ComPort_MasterLock(port) == 1, "MasterLock");
    check(ComPort_MasterLock(port) == 0, "second MasterLock");
    check(ComPort_ExclusiveLock(port, "c client") == 1, "ExclusiveLock");
    check(ComPort_QueryExclusiveLock(port) == 1, "QueryExclusiveLock");
    check(ComPort_QueryExclusiveLockName(port, name) == 1 && strcmp(name, "c client") == 0,
          "QueryExclusiveLockName");
    check(M_ComPort_clsQueryModuleHandle(ComPortClassData.classObject) != 0,
          "clsQueryModuleHandle");
    /* No port is open: the handle is 0, which the services layer refuses. */
    check(OsWaitReadable((HFILE)ComPort_QueryCOMHandle(port), 0) == ERROR_INVALID_HANDLE,
          "OsWaitReadable");
    check(OsQueryDescriptor(0) == -1, "OsQueryDescriptor");
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    if (failures == 0) printf("c client: ok\n");
    return failures == 0 ? 0 : 1;
}
