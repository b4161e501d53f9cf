/* hello.c: open DEVICE at 115200 8N1, send "AT" and a carriage return, and
 * print what comes back within two seconds.  Usage: hello DEVICE */
#include <comport.h>
#include <comport_os.h>
#include <stdio.h>

int main(int argc, char** argv) {
    char reply[256] = "";
    if (argc != 2) {
        fprintf(stderr, "usage: %s DEVICE (e.g. /dev/ttyUSB0)\n", argv[0]);
        return 2;
    }
    OsRegisterDevicePath("COM1", argv[1]); /* COM1 is DEVICE, in this process only */
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    ComPort_SetComPortInfo(port, 1, 115200, 0, 8, 1, ""); /* open and set: COM1, 115200 8N1 */
    int opened = ComPort_IsOpen(port) != 0;
    if (opened) {
        ComPort_SendStringCR(port, "AT", 0); /* send */
        for (int i = 0; i < 20 && ComPort_BufferSize(port) == 0; i++)
            DosSleep(100);
        if (ComPort_BufferSize(port) > 0) /* read what is queued: GetBytes does not wait then */
            reply[ComPort_GetBytes(port, reply, sizeof reply - 1)] = 0;
        printf("reply: %s\n", reply);
    } else {
        fprintf(stderr, "%s did not open\n", argv[1]);
    }
    ComPort_OS2COMExit(port); /* closes the port and ends the reader thread */
    SOMObject_somFree(port);
    return opened ? 0 : 1;
}
