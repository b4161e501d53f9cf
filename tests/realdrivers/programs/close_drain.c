/* tier_close_drain: opens COMn through the class at 115200 8N1 (so that the
 * port's own line is saved and put back at the close), sends LENGTH bytes
 * (0, 1, 2, ... modulo 256) and closes, so that a check can see from the
 * UART's register writes whether the saved line came back before the last
 * byte left.
 *
 * Usage: tier_close_drain NUMBER LENGTH [flush]
 * Prints "queued N" (the kernel's output queue just before ClosePort) and
 * "closed"; exits 0 when the port opened. Without "flush" it closes at once.
 * With "flush" (for a far end that has stopped reading) it waits until the
 * queue stops shrinking, so that the UART's FIFO is full and its transmitter
 * stalled, discards the driver's queue (TCOFLUSH: the bytes in the UART
 * stay), prints "queued N lsr X" (X: TIOCSERGETLSR, bit 0 the transmitter
 * being empty), and closes once a line comes on stdin, printing
 * "closed MS" (how long ClosePort took). */
#include <comport.h>
#include <comport_os.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

static int outputQueue(int fd) {
    int queued = -1;
    ioctl(fd, TIOCOUTQ, &queued);
    return queued;
}

static long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits (at most 10 s) until the output queue has not changed for 200 ms. */
static void waitQueueSettled(int fd) {
    const struct timespec look = {0, 20 * 1000 * 1000};
    const long end = nowMs() + 10000;
    int last = outputQueue(fd);
    long since = nowMs();
    while (nowMs() < end && nowMs() - since < 200) {
        nanosleep(&look, NULL);
        const int queued = outputQueue(fd);
        if (queued != last) {
            last = queued;
            since = nowMs();
        }
    }
}

int main(int argc, char** argv) {
    const int flush = argc == 4 && strcmp(argv[3], "flush") == 0;
    if (argc != 3 && !flush) {
        fprintf(stderr, "usage: %s NUMBER LENGTH [flush]\n", argv[0]);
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
        const int fd = OsQueryDescriptor((HFILE)ComPort_QueryCOMHandle(port));
        if (flush) {
            waitQueueSettled(fd);
            tcflush(fd, TCOFLUSH);
            unsigned lsr = 0;
            const int gotLsr = ioctl(fd, TIOCSERGETLSR, &lsr) == 0;
            printf("queued %d lsr %s%x\n", outputQueue(fd), gotLsr ? "" : "none ", lsr);
            fflush(stdout);
            char go[16];
            if (!fgets(go, sizeof go, stdin)) printf("no go line\n");
        } else {
            printf("queued %d\n", outputQueue(fd));
            fflush(stdout);
        }
        const long start = nowMs();
        ComPort_ClosePort(port);
        printf("closed %ld\n", nowMs() - start);
    } else {
        printf("open 0\n");
    }
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    free(data);
    return opened ? 0 : 1;
}
