/* tier_gone_loop: the reference's client loop on a real device that goes
 * away mid-stream and comes back.
 *
 * Usage: tier_gone_loop loop DEVICE NUMBER RATE
 *   Opens DEVICE through the class as port NUMBER, prints "open NUMBER" and
 *     baseline cpu_permille=P            (the process's CPU over a quiet second)
 *   and runs the documented loop, printing "rx TOTAL" after every batch.
 *   When the wait says the device has gone it prints
 *     gone rc=RC turns=T at_ms=A         (A: CLOCK_BOOTTIME, as /proc/uptime)
 *     idle cpu_permille=P                (the process's CPU over the next second)
 *     results open=O status=S queued=B   (IsOpen, QueryCOMStatus, BufferSize)
 *     closed ms=C                        (how long ClosePort took)
 *   then opens the same COM name every 100 ms until it is back (30 s at
 *   most): "reopened after_ms=R". Then both ways: it waits up to 20 s for 4
 *   bytes from the far end ("got XXXX"), then sends "ping\r" ("sent ping").
 *   Exit 0 when all of that happened.
 * Usage: tier_gone_loop rate DEVICE NUMBER RATE
 *   Opens DEVICE at RATE through the class and prints "rate CURRENT" as the
 *   driver reads it back. */
#include <comport.h>
#include <comport_os.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static double nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double bootMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double cpuMs(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

static uint32_t readBackRate(ComPort* port) {
    uint8_t packet[15] = {0};
    uint32_t length = sizeof packet;
    HFILE handle = (HFILE)ComPort_QueryCOMHandle(port);
    if (DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, NULL, 0, NULL, packet, sizeof packet,
                    &length) != NO_ERROR)
        return 0;
    return (uint32_t)packet[0] | (uint32_t)packet[1] << 8 | (uint32_t)packet[2] << 16 |
           (uint32_t)packet[3] << 24;
}

/* The loop of docs/API.md: sleeps while nothing is queued, ends when the
 * device has gone (or the port was closed). */
static APIRET clientLoop(ComPort* port, long* turns) {
    char buf[4096];
    long total = 0;
    HFILE handle = (HFILE)ComPort_QueryCOMHandle(port);
    for (;;) {
        ++*turns;
        if (ComPort_BytesInOurBuffer(port) == 0) {
            APIRET rc = OsWaitReadable(handle, 1000);
            if (rc == ERROR_DEV_NOT_EXIST || rc == ERROR_INVALID_HANDLE) return rc;
            if (rc != NO_ERROR) continue;
        }
        if (ComPort_BufferSize(port) > 0) {
            total += ComPort_GetBytes(port, buf, sizeof buf);
            printf("rx %ld\n", total);
            fflush(stdout);
        }
    }
}

static int openPort(ComPort* port, int number, uint32_t rate) {
    ComPort_SetComPortInfo(port, number, rate, 0, 8, 1, "");
    return ComPort_IsOpen(port) == number;
}

/* The process's CPU, per mille of a core, over one second of DosSleep. */
static double idlePermille(void) {
    double cpu0 = cpuMs(), wall0 = nowMs();
    DosSleep(1000);
    return 1000 * (cpuMs() - cpu0) / (nowMs() - wall0);
}

static int loop(ComPort* port, int number, uint32_t rate) {
    printf("baseline cpu_permille=%.0f\n", idlePermille());
    fflush(stdout);
    long turns = 0;
    APIRET rc = clientLoop(port, &turns);
    printf("gone rc=%u turns=%ld at_ms=%.0f\n", (unsigned)rc, turns, bootMs());
    fflush(stdout);

    printf("idle cpu_permille=%.0f\n", idlePermille());
    printf("results open=%d status=%d queued=%d\n", (int)ComPort_IsOpen(port),
           (int)ComPort_QueryCOMStatus(port), (int)ComPort_BufferSize(port));
    double close0 = nowMs();
    ComPort_ClosePort(port);
    printf("closed ms=%.0f\n", nowMs() - close0);
    fflush(stdout);

    double back0 = nowMs();
    while (!openPort(port, number, rate)) {
        if (nowMs() - back0 > 30000) {
            printf("never came back\n");
            return 1;
        }
        DosSleep(100);
    }
    printf("reopened after_ms=%.0f\n", nowMs() - back0);
    fflush(stdout);

    HFILE handle = (HFILE)ComPort_QueryCOMHandle(port);
    double reply0 = nowMs();
    while (ComPort_BufferSize(port) < 4 && nowMs() - reply0 < 20000)
        if (OsWaitReadable(handle, 500) == ERROR_DEV_NOT_EXIST) break;
    char reply[8] = {0};
    if (ComPort_BufferSize(port) < 4) {
        printf("nothing came\n");
        return 1;
    }
    ComPort_GetBytes(port, reply, 4);
    printf("got %s\n", reply);
    ComPort_SendString(port, "ping^M", 0);
    printf("sent ping\n");
    fflush(stdout);
    DosSleep(500); /* the far end reads it before the port closes */
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 5 || (strcmp(argv[1], "loop") != 0 && strcmp(argv[1], "rate") != 0)) {
        fprintf(stderr, "usage: %s loop|rate DEVICE NUMBER RATE\n", argv[0]);
        return 2;
    }
    int number = atoi(argv[3]);
    uint32_t rate = (uint32_t)strtoul(argv[4], NULL, 10);
    char name[32];
    snprintf(name, sizeof name, "COM%d", number);
    OsRegisterDevicePath(name, argv[2]);
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    int result = 1;
    if (!openPort(port, number, rate)) {
        printf("not open\n");
    } else if (strcmp(argv[1], "rate") == 0) {
        printf("rate %u\n", (unsigned)readBackRate(port));
        result = 0;
    } else {
        printf("open %d\n", number);
        fflush(stdout);
        result = loop(port, number, rate);
    }
    fflush(stdout);
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    return result;
}
