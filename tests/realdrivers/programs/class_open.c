/* tier_class_open: one open and close of DEVICE through the class, as port
 * NUMBER, so that a check can count what the line saw (DTR rises, the
 * registers left behind).
 *
 * Usage: tier_class_open DEVICE NUMBER [RATE [DATA PARITY STOP [HOLD_MS]]]
 * Prints "open N" (IsOpen's answer), then "lsr X" (TIOCSERGETLSR, bit 0 the
 * transmitter being empty) where the device reports it, and exits 0 when
 * the port opened. */
#include <comport.h>
#include <comport_os.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DEVICE NUMBER [RATE [DATA PARITY STOP [HOLD_MS]]]\n", argv[0]);
        return 2;
    }
    int number = atoi(argv[2]);
    unsigned rate = argc > 3 ? (unsigned)strtoul(argv[3], NULL, 10) : 115200;
    int data = argc > 6 ? atoi(argv[4]) : 8;
    int parity = argc > 6 ? atoi(argv[5]) : 0;
    int stop = argc > 6 ? atoi(argv[6]) : 1;
    unsigned hold = argc > 7 ? (unsigned)strtoul(argv[7], NULL, 10) : 0;
    char name[32];
    snprintf(name, sizeof name, "COM%d", number);
    OsRegisterDevicePath(name, argv[1]);
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    ComPort_SetComPortInfo(port, number, rate, parity, data, stop, "");
    int opened = ComPort_IsOpen(port);
    printf("open %d\n", opened);
    unsigned lsr = 0;
    if (opened &&
        ioctl(OsQueryDescriptor((HFILE)ComPort_QueryCOMHandle(port)), TIOCSERGETLSR, &lsr) == 0)
        printf("lsr %x\n", lsr);
    fflush(stdout);
    if (hold > 0) DosSleep(hold);
    ComPort_ClosePort(port);
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    return opened ? 0 : 1;
}
