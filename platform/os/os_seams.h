// What the services layer exports for its tests and the in-process virtual
// serial device, and not for clients: not installed.
#pragma once

#include "comport_os.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Test seams ---------------------------------------------------------
// Exported by the build tree's library only (test_seams.map); the installed
// one has none of them.
// Moves the millisecond counter forward (or back) by delta without sleeping.
OS_API void OsTestAdvanceClock(int64_t deltaMs);
// Sets the counter that handle values come from (the next value is
// value + 1), to bring its wrap near.
OS_API void OsTestSetHandleCounter(uint32_t value);
// Number of handles (files, semaphores, threads) that are currently open.
OS_API uint32_t OsTestOpenHandleCount(void);
// Replaces the query a tty's last close makes for its queued output bytes
// (TIOCOUTQ; -1 on failure) while it drains; null restores the kernel's.
typedef int (*PFNOUTQUEUE)(int fd, void* context);
OS_API void OsTestSetOutputQueueQuery(PFNOUTQUEUE query, void* context);
// Called on the peeking thread at the end of every DosPeekNPipe on a pipe,
// with the byte count it reports, before the caller gets the answer: the
// place between a pipe's count and the read that follows it. Null removes it.
typedef void (*PFNPEEKHOOK)(uint16_t waiting, void* context);
OS_API void OsTestSetPeekHook(PFNPEEKHOOK hook, void* context);

// ---- In-process drivers ---------------------------------------------------
// A device that lives in the program: DosOpen of its registered name calls
// open, which gives a per-handle pointer that the other calls receive.
// Packets reach ioctl unchecked; the driver checks them. release is called
// once the registration ends and no handle is open on it any more.
typedef struct OsDriver {
    APIRET (*open)(void* device, void** handle);
    void (*close)(void* handle);
    APIRET (*read)(void* handle, void* buffer, uint32_t count, uint32_t* done);
    APIRET (*write)(void* handle, const void* buffer, uint32_t count, uint32_t* done);
    APIRET(*ioctl)
    (void* handle, uint32_t category, uint32_t function, void* param, uint32_t paramMax, void* data,
     uint32_t dataMax);
    void (*release)(void* device);
    // Optional (may be null): a descriptor that polls readable while input
    // waits or the device has hung up, for OsWaitReadable.
    int (*readiness)(void* handle);
} OsDriver;
// Registers device under name (COMn or any other; case-insensitive), in
// place of what the name stood for. A null driver removes the registration.
// A refused registration (no name, a driver function missing) gives
// ERROR_INVALID_PARAMETER and leaves device to the caller: no release.
OS_API APIRET OsRegisterDriver(const char* name, const OsDriver* driver, void* device);

#ifdef __cplusplus
}
#endif
