/* hello.c: ask the modem on DEVICE for its attention.  Usage: hello DEVICE */
#include <comport.h>
#include <comport_os.h>
#include <stdio.h>

int main(int argc, char** argv) {
    char reply[128] = "";
    if (argc != 2) {
        fprintf(stderr, "usage: %s DEVICE (e.g. /dev/ttyUSB0)\n", argv[0]);
        return 2;
    }
    /* COM1 stands for DEVICE in this process only. */
    OsRegisterDevicePath("COM1", argv[1]);
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    ComPort_SetComPortInfo(port, 1, 115200, 0, 8, 1, ""); /* COM1, 115200 8N1 */
    int opened = ComPort_IsOpen(port) != 0;
    if (!opened) {
        fprintf(stderr, "%s did not open\n", argv[1]);
    } else {
        ComPort_SendStringCR(port, "AT", 0);
        for (int i = 0; i < 20 && ComPort_BufferSize(port) == 0; i++)
            DosSleep(100);
        if (ComPort_BufferSize(port) > 0)
            reply[ComPort_GetBytes(port, reply, sizeof reply - 1)] = 0;
        printf("reply: %s\n", reply);
    }
    /* Closes the port and stops the reader thread, whose end notice
     * "ComPort Notification: Doing DosExit" goes to standard error;
     * OsSetNoticeHook silences or redirects it. */
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    return opened ? 0 : 1;
}
