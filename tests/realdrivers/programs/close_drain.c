/* tier_close_drain: opens COMn through the class at 115200 8N1 (so that the
 * port's own line is saved and put back at the close), sends LENGTH bytes
 * (0, 1, 2, ... modulo 256) and closes at once, so that a check can see from
 * the UART's register writes whether the saved line came back before the
 * last byte left.
 *
 * Usage: tier_close_drain NUMBER LENGTH
 * Prints "queued N" (the kernel's output queue just before ClosePort) and
 * "closed"; exits 0 when the port opened. */
#include <comport.h>
#include <comport_os.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s NUMBER LENGTH\n", argv[0]);
        return 2;
    }
    const int number = atoi(argv[1]);
    const long length = strtol(argv[2], NULL, 10);
    if (length <= 0 || length > 65536) {
        fprintf(stderr, "%s: LENGTH must be 1 to 65536\n", argv[0]);
        return 2;
    }
    unsigned char* data = malloc((size_t)length);
    if (!data) return 1;
    for (long i = 0; i < length; ++i)
        data[i] = (unsigned char)(i & 0xff);
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    ComPort_SetComPortInfo(port, number, 115200, 0, 8, 1, "");
    const int opened = ComPort_IsOpen(port) != 0;
    if (opened) {
        ComPort_SendBytes(port, data, (uint32_t)length);
        int queued = -1;
        ioctl(OsQueryDescriptor((HFILE)ComPort_QueryCOMHandle(port)), TIOCOUTQ, &queued);
        printf("queued %d\n", queued);
        fflush(stdout);
        ComPort_ClosePort(port);
        printf("closed\n");
    } else {
        printf("open 0\n");
    }
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    free(data);
    return opened ? 0 : 1;
}
