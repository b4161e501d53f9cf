/* tier_line_readback: opens DEVICE through the class as port NUMBER with a
 * line, and prints what ASYNC_GETLINECTRL and ASYNC_EXTGETBAUDRATE answer on
 * the handle the class lends beside what the kernel holds (termios), so that
 * a check can see whether the library reports a line the driver refused.
 *
 * Usage: tier_line_readback DEVICE NUMBER RATE PARITY DATA STOP
 * Prints "driver 8N1 kernel 8N1 rate 19200 range 0-0" (parity letters N, O,
 * E, M, S as the driver codes them) and exits 0 when the port opened. */
#include <comport.h>
#include <comport_os.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>

static unsigned le32(const unsigned char* p) {
    return (unsigned)p[0] | (unsigned)p[1] << 8 | (unsigned)p[2] << 16 | (unsigned)p[3] << 24;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s DEVICE NUMBER RATE PARITY DATA STOP\n", argv[0]);
        return 2;
    }
    const int number = atoi(argv[2]);
    char name[32];
    snprintf(name, sizeof name, "COM%d", number);
    OsRegisterDevicePath(name, argv[1]);
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    ComPort_SetComPortInfo(port, number, (uint32_t)atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                           atoi(argv[6]), "");
    const HFILE handle = (HFILE)ComPort_QueryCOMHandle(port);
    int rc = 1;
    LINECONTROL line = {0};
    unsigned char rate[15] = {0};
    uint32_t length = sizeof line;
    struct termios t;
    if (handle != 0 &&
        DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_GETLINECTRL, NULL, 0, NULL, &line, sizeof line,
                    &length) == NO_ERROR &&
        DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, NULL, 0, NULL, rate, sizeof rate,
                    &length) == NO_ERROR &&
        tcgetattr(OsQueryDescriptor(handle), &t) == 0) {
        const tcflag_t size = t.c_cflag & CSIZE;
        const char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
        printf("driver %d%c%s kernel %d%c%s rate %u range %u-%u\n", line.bDataBits,
               line.bParity < 5 ? "NOEMS"[line.bParity] : '?',
               line.bStopBits == 0   ? "1"
               : line.bStopBits == 1 ? "1.5"
                                     : "2",
               size == CS5   ? 5
               : size == CS6 ? 6
               : size == CS7 ? 7
                             : 8,
               parity, (t.c_cflag & CSTOPB) ? "2" : "1", le32(rate), le32(rate + 5),
               le32(rate + 10));
        rc = 0;
    }
    ComPort_ClosePort(port);
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    return rc;
}
