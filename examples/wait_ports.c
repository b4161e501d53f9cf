/* wait_ports.c: one event-driven loop on several ports: poll() on the
 * descriptor each port's handle hands out, with the ports' reader threads
 * suspended so that the loop's own reads are the only ones (nothing is taken
 * behind its back, and nothing wakes while all is quiet). What comes is
 * printed with the port's number; a port whose device goes (unplugged, its
 * far end closed) is said so and left; the loop ends when every device has
 * gone.  Usage: wait_ports DEVICE... (at most 8) */
#include <comport.h>
#include <comport_os.h>
#include <poll.h>
#include <stdio.h>

enum { kMaxPorts = 8 };

int main(int argc, char** argv) {
    ComPort* ports[kMaxPorts] = {0};
    int count = argc - 1, open = 0;
    if (count < 1 || count > kMaxPorts) {
        fprintf(stderr, "usage: %s DEVICE... (1 to %d)\n", argv[0], kMaxPorts);
        return 2;
    }
    for (int i = 0; i < count; i++) {
        char name[8];
        snprintf(name, sizeof name, "COM%d", i + 1);
        OsRegisterDevicePath(name, argv[i + 1]);
        ports[i] = ComPortNew();
        ComPort_OS2COMInit(ports[i]);
        ComPort_SetComPortInfo(ports[i], i + 1, 115200, 0, 8, 1, "");
        if (ComPort_IsOpen(ports[i]) == 0) {
            fprintf(stderr, "%s did not open\n", argv[i + 1]);
            return 1;
        }
        ComPort_OS2COMSuspend(ports[i]); /* our loop does the reading */
        open++;
    }
    printf("waiting on %d ports\n", open);
    fflush(stdout);
    while (open > 0) {
        struct pollfd fds[kMaxPorts];
        for (int i = 0; i < count; i++) {
            int fd = ports[i] ? OsQueryDescriptor((HFILE)ComPort_QueryCOMHandle(ports[i])) : -1;
            fds[i].fd = fd;
            fds[i].events = POLLIN;
            fds[i].revents = 0;
        }
        if (poll(fds, (nfds_t)count, -1) < 0) break;
        for (int i = 0; i < count; i++) {
            char buf[4096];
            int32_t n = 0;
            BOOL32 gone = 0;
            if (!fds[i].revents) continue;
            /* BufferSize reads what waits in the device once the queue is empty. */
            while (ComPort_BufferSize(ports[i]) > 0) {
                int32_t got = ComPort_GetBytes(ports[i], buf, sizeof buf);
                printf("port %d: %.*s\n", i + 1, (int)got, buf);
                fflush(stdout);
                n += got;
                if (ComPort_BytesInOurBuffer(ports[i]) == 0) break;
            }
            /* A hang-up, or input that gave nothing: the library says whether it has gone. */
            if (n > 0 && !(fds[i].revents & (POLLHUP | POLLERR))) continue;
            OsQueryDeviceGone((HFILE)ComPort_QueryCOMHandle(ports[i]), &gone);
            if (!gone) continue;
            printf("port %d: device gone\n", i + 1);
            fflush(stdout);
            ComPort_ClosePort(ports[i]);
            ComPort_OS2COMExit(ports[i]); /* resumes the reader, then ends it */
            SOMObject_somFree(ports[i]);
            ports[i] = NULL;
            open--;
        }
    }
    return 0;
}
