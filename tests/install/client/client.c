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

static uint32_t quiet(const char* title, const char* text, void* context) {
    (void)title;
    (void)text;
    ++*(int*)context;
    return MBID_OK;
}

int main(void) {
    int notices = 0;
    ComPort* port = ComPortNew();
    char name[81] = "";
    if (!port) {
        fprintf(stderr, "c client: no object\n");
        return 1;
    }
    /* The services layer comes with the class: mapping, notices, error texts. */
    OsSetNoticeHook(quiet, &notices);
    check(OsRegisterDevicePath("COM3", "/nonexistent/tty") == NO_ERROR, "OsRegisterDevicePath");
    check(strcmp(OsErrorText(ERROR_FILE_NOT_FOUND), "no such device or pipe") == 0, "OsErrorText");
    check((DCD_ON | CTS_ON) == 0x90, "modem-line bits");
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
    ComPort_SetComPortInfo(port, 3, 9600, 0, 8, 1, "");
    check(ComPort_IsOpen(port) == 0, "IsOpen after a failed open");
    ComPort_OS2COMExit(port);
    check(notices == 1, "the reader's end notice reaches the hook");
    SOMObject_somFree(port);
    if (failures == 0) printf("c client: ok\n");
    return failures == 0 ? 0 : 1;
}
