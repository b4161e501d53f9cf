/* list_ports.c: the ports COM1 to COM8 stand for in this process (what
 * OsRegisterDevicePath, COMPORT_DEVICE_COMn or the default /dev/ttyS<n-1>
 * gives), and what kind each is, without opening any.  Usage: list_ports */
#include <comport_os.h>
#include <stdio.h>

static const char* kindName(uint32_t kind) {
    switch (kind) {
    case OS_DEVICE_PIPE:
        return "pipe";
    case OS_DEVICE_NETWORK:
        return "network port";
    case OS_DEVICE_VIRTUAL:
        return "in-process device";
    default:
        return "device";
    }
}

int main(void) {
    for (int n = 1; n <= 8; n++) {
        char name[8], path[4096];
        uint32_t kind = OS_DEVICE_OTHER;
        snprintf(name, sizeof name, "COM%d", n);
        if (OsResolveDeviceName(name, path, sizeof path) != NO_ERROR) continue;
        APIRET rc = OsQueryNameKind(name, &kind);
        if (rc == NO_ERROR)
            printf("%s  %s (%s)\n", name, path, kindName(kind));
        else
            printf("%s  %s: %s\n", name, path, OsErrorText(rc));
    }
    return 0;
}
