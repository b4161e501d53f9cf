/* reconnect.c: copy what DEVICE sends to standard output; when the device
 * goes (unplugged, its far end closed), wait for it to come back under the
 * same name and go on.  Usage: reconnect DEVICE [TIMES]
 * (TIMES: how often to wait for it to come back; default: every time) */
#include <comport.h>
#include <comport_os.h>
#include <stdio.h>
#include <stdlib.h>

/* Copies what the port receives to standard output until its device goes
 * (1) or the port is closed (0). */
static int copyToStdout(ComPort* port) {
    char buf[4096];
    HFILE handle = (HFILE)ComPort_QueryCOMHandle(port);
    for (;;) {
        if (ComPort_BytesInOurBuffer(port) == 0) {    /* nothing queued: sleep */
            APIRET rc = OsWaitReadable(handle, 1000); /* ms; SEM_INDEFINITE_WAIT: no limit */
            if (rc == ERROR_DEV_NOT_EXIST) return 1;  /* the device has gone */
            if (rc == ERROR_INVALID_HANDLE) return 0; /* closed (ClosePort on another thread) */
            if (rc == ERROR_TIMEOUT) continue;        /* a quiet second */
        }
        if (ComPort_BufferSize(port) > 0) { /* polls on this thread if the queue is empty */
            int32_t n = ComPort_GetBytes(port, buf, sizeof buf);
            fwrite(buf, 1, (size_t)n, stdout);
            fflush(stdout);
        }
    }
}

int main(int argc, char** argv) {
    long times = argc > 2 ? atol(argv[2]) : -1;
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s DEVICE [TIMES]\n", argv[0]);
        return 2;
    }
    OsRegisterDevicePath("COM1", argv[1]);
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    ComPort_SetComPortInfo(port, 1, 115200, 0, 8, 1, "");
    int opened = ComPort_IsOpen(port) != 0;
    if (!opened) fprintf(stderr, "%s did not open\n", argv[1]);
    while (opened && copyToStdout(port) == 1) {
        fprintf(stderr, "%s: device gone\n", argv[1]);
        ComPort_ClosePort(port); /* at once: nothing is left to drain or put back */
        if (times == 0) break;
        if (times > 0) times--;
        while (ComPort_IsOpen(port) == 0) { /* once a second until it is back */
            DosSleep(1000);
            ComPort_SetComPortInfo(port, 1, 115200, 0, 8, 1, "");
        }
        fprintf(stderr, "%s: back\n", argv[1]);
    }
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    return opened ? 0 : 1;
}
