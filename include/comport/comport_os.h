// Operating-system services over POSIX and termios (libosservices), as clients
// include them: <comport_os.h>.
//
// A small control-program style layer: every service returns 0 (NO_ERROR) or
// a system error code, and hands out 32-bit handles from tables of its own.
// A handle value is never 0 and never that of a live handle; a closed handle
// answers ERROR_INVALID_HANDLE until its value comes round again, after 2^32
// further handles of any kind, so a caller that kept a stale value does not
// reach whatever was opened after it. No C++ exception leaves a service: one
// that runs out of memory gives ERROR_NOT_ENOUGH_MEMORY.
//
// The library reads its environment variables (COMPORT_DEVICE_COMn,
// COMPORT_PIPE_DIR, XDG_RUNTIME_DIR) with secure_getenv: a setuid, setgid or
// capability-raised process ignores them and uses the defaults.
//
// Nothing here knows any class that uses it; any program may call it. A
// client of the ComPort class mostly needs the device mapping
// (OsRegisterDevicePath), the notice hook (OsSetNoticeHook), OsErrorText, the
// trace hook, and the modem-line bits and driver requests for doing more with
// the handle QueryCOMHandle lends (DosDevIOCtl).
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define OS_API __attribute__((visibility("default")))
#else
#define OS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t APIRET;  // 0 or an error code below
typedef uint32_t HFILE;   // device, tty or pipe handle
typedef uint32_t HPIPE;   // a pipe is opened as a file; the same handle space
typedef uint32_t HEV;     // event semaphore
typedef uint32_t HMTX;    // mutex semaphore
typedef uint32_t TID;     // thread id (this layer's own numbering, from 1)
typedef uint32_t HMODULE; // loaded shared library
typedef uint32_t BOOL32;

// ---- Error codes --------------------------------------------------------
// The numbering follows the long-standing control-program convention so that
// codes read the same to anyone who knows it.
enum {
    NO_ERROR = 0,
    ERROR_FILE_NOT_FOUND = 2, // no such device, pipe or module name
    ERROR_PATH_NOT_FOUND = 3, // a directory on the way does not exist
    ERROR_ACCESS_DENIED = 5,  // the system refused the open (permissions)
    ERROR_INVALID_HANDLE = 6, // never issued, or already closed
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_GEN_FAILURE = 31,   // the device failed the request (an errno we do not map)
    ERROR_NOT_SUPPORTED = 50, // the device cannot do this (e.g. modem lines on a pty)
    ERROR_DEV_NOT_EXIST = 55, // the device has gone: unplugged, hung up, its peer or server gone
    ERROR_INVALID_PARAMETER = 87, // wrong packet length, bad flags, bad value
    ERROR_BROKEN_PIPE = 109,      // the peer of a pipe has gone
    ERROR_INVALID_NAME = 123,     // malformed name, or one that climbs out of the pipe directory
    ERROR_MOD_NOT_FOUND = 126,
    ERROR_ALREADY_POSTED = 299, // DosPostEventSem on a posted semaphore (it stays posted)
    ERROR_ALREADY_RESET = 300,  // DosResetEventSem on a reset semaphore
    ERROR_NOT_OWNER = 288,      // DosReleaseMutexSem by a thread that does not own it
    ERROR_TIMEOUT = 640,
    ERROR_INVALID_THREADID = 309,
    ERROR_BUSY = 170,
    ERROR_PIPE_BUSY = 231, // a pipe server that accepts no more connections now
    ERROR_NOT_FROZEN = 90, // DosResumeThread on a thread that is not suspended
};

// ---- Files, devices and pipes -------------------------------------------
// DosOpen opens an existing device or pipe only; it never creates anything.
enum {
    OPEN_ACTION_FAIL_IF_EXISTS = 0x0000,
    OPEN_ACTION_OPEN_IF_EXISTS = 0x0001,
    OPEN_ACTION_FAIL_IF_NEW = 0x0000,
    OPEN_ACTION_CREATE_IF_NEW = 0x0010, // refused: this layer creates nothing
};
enum {
    OPEN_ACCESS_READONLY = 0x0000,
    OPEN_ACCESS_WRITEONLY = 0x0001,
    OPEN_ACCESS_READWRITE = 0x0002,
    OPEN_SHARE_DENYREADWRITE = 0x0010,
    OPEN_SHARE_DENYWRITE = 0x0020,
    OPEN_SHARE_DENYREAD = 0x0030,
    OPEN_SHARE_DENYNONE = 0x0040,
};
enum { FILE_NORMAL = 0x0000 };
enum { FILE_EXISTED = 1 }; // the action DosOpen reports

// Name forms:
//   COMn (any case, n >= 1): the in-process device table, then the environment
//       variable COMPORT_DEVICE_COMn, else /dev/ttyS<n-1>.
//   \PIPE\a\b (prefix in any case): the Unix-domain stream socket a/b inside the
//       pipe directory: COMPORT_PIPE_DIR, else $XDG_RUNTIME_DIR/comport-pipes,
//       else /tmp/comport-pipes-<euid>. A name that climbs out of it (a ".."
//       component) gives ERROR_INVALID_NAME; empty and "." components are
//       skipped. The name is confined: no symbolic link is followed on the
//       way (the pipe directory itself, a subdirectory, the socket), and
//       every directory walked must belong to the effective user or root and
//       be writable by no one else. Otherwise the open is refused with
//       ERROR_ACCESS_DENIED (a socket that is a symbolic link, a directory
//       someone else owns or may write), ERROR_PATH_NOT_FOUND (a component
//       that is no directory) or ERROR_FILE_NOT_FOUND (an entry that is no
//       socket), and OsQueryOpenRefusal tells why.
//   An absolute path: a registered name, else the file itself; a socket is
//       connected to, a tty is opened raw. Absolute paths are not confined:
//       a socket path given this way is used as it stands.
// Only OPEN_ACTION_OPEN_IF_EXISTS|OPEN_ACTION_FAIL_IF_NEW is accepted.
OS_API APIRET DosOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t size,
                      uint32_t attribute, uint32_t openFlags, uint32_t openMode, void* eaBuffer);
// Opens name read/write as a pipe only: a \PIPE\ name, or any other name
// that resolves to a Unix-domain socket. Anything else (/dev/null, COM2, a
// device path) is refused with ERROR_FILE_NOT_FOUND from its name and file
// type alone, before any open(2), so no device is touched.
OS_API APIRET OsOpenPipe(const char* name, HPIPE* handle);
// Why the calling thread's last DosOpen or OsOpenPipe was refused, as one
// line for the user (NUL-terminated in buffer); empty when the last open
// succeeded or failed for no reason of its own (a missing file, a busy
// server). ERROR_INVALID_PARAMETER when the text does not fit (it is cut).
OS_API APIRET OsQueryOpenRefusal(char* buffer, uint32_t bufferSize);
OS_API APIRET DosClose(HFILE handle);
// Keeps the kernel descriptor of the serial device that name stands for
// (resolved as DosOpen resolves it) open between handles, while the hold
// lasts: the last handle to close leaves its descriptor open, and the next
// DosOpen of the device with the same access takes that descriptor over
// instead of opening the device again. So the driver sees one open and one
// close for a run of opens and closes: DTR and RTS rise once and, with
// HUPCL, drop once, at the close after OsReleaseDevice. Opens no handle,
// sends no request, changes no setting; a device opened before the hold is
// kept as well. *hold receives the hold's id, or 0 when there is nothing to
// keep (a pipe, a network port, an in-process device). Holds nest: the
// descriptor closes when the last hold on the device ends with no handle
// open. ERROR_FILE_NOT_FOUND and the other open errors for a name that
// leads nowhere.
OS_API APIRET OsHoldDevice(const char* name, uint32_t* hold);
// Ends a hold; closes the kept descriptor (the device's last close) when it
// was the last hold and no handle is open on the device. 0 and unknown ids
// are ignored.
OS_API APIRET OsReleaseDevice(uint32_t hold);
OS_API APIRET DosRead(HFILE handle, void* buffer, uint32_t count, uint32_t* done);
OS_API APIRET DosWrite(HFILE handle, const void* buffer, uint32_t count, uint32_t* done);

// ---- Waiting for input ---------------------------------------------------
// Sleeps until the handle has something to read, so that a client can wait
// for a port without spinning. Returns NO_ERROR at once while the handle is
// marked "input queued" (OsSetInputQueued: a port object marks its handle
// while its receive queue holds bytes, whichever thread read them);
// otherwise as soon as bytes wait in the device or pipe; ERROR_TIMEOUT after
// timeoutMs (SEM_INDEFINITE_WAIT: no limit, 0: just look). A DosClose of the
// handle from another thread ends the wait with ERROR_INVALID_HANDLE, which
// is also the answer for a closed handle. The wait leaves the mark as it is.
//
// Once the device has gone (see OsQueryDeviceGone) and nothing it sent is
// left to read or queued, the wait returns ERROR_DEV_NOT_EXIST at once, every
// time: close the handle (ClosePort) and open the name again when it is back.
OS_API APIRET OsWaitReadable(HFILE handle, uint32_t timeoutMs);
// Marks the handle (queued 1) or unmarks it (0) as having input that was
// read from it and waits in its owner's own queue: a program whose one
// thread reads the handle into a buffer while another sleeps in
// OsWaitReadable sets it when it buffers bytes and clears it when the buffer
// runs empty. A port object does this for its handle itself. One atomic step
// unless a wait sleeps on the handle; ERROR_INVALID_HANDLE for a closed one.
OS_API APIRET OsSetInputQueued(HFILE handle, BOOL32 queued);
// Whether the handle's device has gone: a tty that was hung up or unplugged
// (its reads end, its poll shows a hang-up or an error, its requests give
// ENODEV), a pipe whose peer left, a network port whose server closed the
// connection; in each case with nothing left to read. Once gone, a handle
// stays gone: the device cannot come back on it. *gone receives 1 or 0;
// ERROR_INVALID_HANDLE for a closed handle, ERROR_INVALID_PARAMETER for a
// null pointer. The in-process virtual device never goes.
OS_API APIRET OsQueryDeviceGone(HFILE handle, BOOL32* gone);
// The descriptor behind an open tty, pipe or device handle, for a caller's
// own event loop (poll, epoll, asio, QSocketNotifier); -1 for a closed handle
// and for an in-process virtual device. It stays owned by the handle: never
// read or close it, and take it out of the loop before DosClose. Bytes a
// reader thread has already moved out of the device no longer show on it.
OS_API int OsQueryDescriptor(HFILE handle);

// ---- What a handle is ----------------------------------------------------
// The kind of device behind a handle, so that a caller asks the layer rather
// than guessing from a name or from which requests are answered.
enum {
    OS_DEVICE_OTHER = 0,   // a character device that is no tty (/dev/null): reads and writes only
    OS_DEVICE_TTY = 1,     // a serial device or pseudo-terminal: every serial driver request
    OS_DEVICE_PIPE = 2,    // a Unix-domain socket: DosPeekNPipe, the flushes and the byte count
    OS_DEVICE_NETWORK = 3, // a port server (rfc2217:// or tcp://): the serial requests and a peek
    OS_DEVICE_VIRTUAL = 4, // an in-process device (a driver registered in the process)
};
// *kind receives the kind of the open handle's device; ERROR_INVALID_HANDLE
// for a handle that is not open, ERROR_INVALID_PARAMETER for a null kind.
OS_API APIRET OsQueryDeviceKind(HFILE handle, uint32_t* kind);
// The kind DosOpen would open for name, decided as DosOpen decides it and
// without opening or connecting to anything: a \PIPE\ name or the path of
// a socket is a pipe, a name registered or mapped to rfc2217:// or tcp://
// (or such an address itself) a network port, a registered in-process
// device virtual. A character device reads as OS_DEVICE_OTHER, since whether
// it is a tty shows only once it is open (ask OsQueryDeviceKind then). A
// name that leads nowhere gives the error DosOpen would (ERROR_FILE_NOT_FOUND,
// ERROR_INVALID_NAME, ...).
OS_API APIRET OsQueryNameKind(const char* name, uint32_t* kind);
// The port server a network name stands for (rfc2217://HOST:PORT or
// tcp://HOST:PORT itself, or a name registered or mapped to one), read as
// DosOpen reads a mapped address and without resolving or connecting to
// anything: the host into
// host (NUL-terminated; an IPv6 address without its brackets) and the TCP
// port, 1 to 65535, into *port (may be null). ERROR_INVALID_NAME for a
// malformed address, ERROR_NOT_SUPPORTED for a name that is no network port,
// ERROR_INVALID_PARAMETER for a null name or host, or a host that does not
// fit in hostSize bytes (host is then empty).
OS_API APIRET OsQueryNetworkAddress(const char* name, char* host, uint32_t hostSize,
                                    uint32_t* port);

// ---- Serial driver requests ---------------------------------------------
enum { IOCTL_ASYNC = 0x0001, IOCTL_GENERAL = 0x000B };
// A tty takes a bit rate its driver makes within this many percent of the
// one asked for (a UART's divisor rarely gives it exactly) and reads back the
// rate made; one further off is refused and the old rate kept.
enum { OS_BITRATE_TOLERANCE_PERCENT = 3 };
enum {
    ASYNC_SETLINECTRL = 0x42,    // param 4 (or 3): data bits, parity, stop bits[, 3]
    ASYNC_EXTSETBAUDRATE = 0x43, // param 5: rate (u32 LE), fraction (u8)
    ASYNC_SETBREAKOFF = 0x45,    // data 2: COM error word
    ASYNC_SETMODEMCTRL = 0x46,   // param 2: on mask, off mask; data 2: COM error word
    ASYNC_STARTTRANSMIT = 0x48,  // no packets
    ASYNC_SETBREAKON = 0x4B,     // data 2: COM error word
    ASYNC_SETDCBINFO = 0x53,     // param 11: DCBINFO
    ASYNC_GETLINECTRL = 0x62,    // data 4: data bits, parity, stop bits, transmit break
    ASYNC_EXTGETBAUDRATE = 0x63, // data 15: current, min, max (u32 + u8 fraction each)
    ASYNC_GETCOMMSTATUS = 0x64,  // data 1: transmit status
    ASYNC_GETMODEMINPUT = 0x67,  // data 1: modem input lines
    ASYNC_GETINQUECOUNT = 0x68,  // data 4: count (u16), queue size (u16)
    ASYNC_GETDCBINFO = 0x73,     // data 11: DCBINFO
};
enum { DEV_FLUSHINPUT = 0x01, DEV_FLUSHOUTPUT = 0x02 }; // IOCTL_GENERAL, data 1

// Modem control masks (ASYNC_SETMODEMCTRL): bit set in "on" raises, bit clear in "off" lowers.
enum { DTR_ON = 0x01, RTS_ON = 0x02, DTR_OFF = 0xFE, RTS_OFF = 0xFD };
// Modem input byte (ASYNC_GETMODEMINPUT).
enum { CTS_ON = 0x10, DSR_ON = 0x20, RI_ON = 0x40, DCD_ON = 0x80 };
// Transmit status byte (ASYNC_GETCOMMSTATUS).
enum { TX_WAITING_FOR_XON = 0x08 };
// Line control codes.
enum { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2, PARITY_MARK = 3, PARITY_SPACE = 4 };
enum { STOPBITS_1 = 0, STOPBITS_1_5 = 1, STOPBITS_2 = 2 };
// Device control block bits.
enum {
    MODE_DTR_CONTROL = 0x01,
    MODE_DTR_HANDSHAKE = 0x02,
    MODE_CTS_HANDSHAKE = 0x08,
    MODE_DSR_HANDSHAKE = 0x10,
    MODE_DCD_HANDSHAKE = 0x20,
    MODE_DSR_SENSITIVITY = 0x40,
};
enum {
    MODE_AUTO_TRANSMIT = 0x01,
    MODE_AUTO_RECEIVE = 0x02,
    MODE_ERROR_CHAR = 0x04,
    MODE_NULL_STRIPPING = 0x08,
    MODE_BREAK_CHAR = 0x10,
    MODE_FULL_DUPLEX = 0x20,
    MODE_RTS_CONTROL = 0x40,
    MODE_RTS_HANDSHAKE = 0x80,
    MODE_TRANSMIT_TOGGLE = 0xC0,
};
enum {
    MODE_NO_WRITE_TIMEOUT = 0x01,
    MODE_WAIT_READ_TIMEOUT = 0x04,
    MODE_NOWAIT_READ_TIMEOUT = 0x06
};

// The 11-byte device control block. Two-byte fields are little-endian.
#pragma pack(push, 1)
typedef struct DCBINFO {
    uint16_t usWriteTimeout;
    uint16_t usReadTimeout;
    uint8_t fbCtlHndShake;
    uint8_t fbFlowReplace;
    uint8_t fbTimeout;
    uint8_t bErrorReplacementChar;
    uint8_t bBreakReplacementChar;
    uint8_t bXONChar;
    uint8_t bXOFFChar;
} DCBINFO;
typedef struct LINECONTROL {
    uint8_t bDataBits;
    uint8_t bParity;
    uint8_t bStopBits;
    uint8_t fTransBreak;
} LINECONTROL;
typedef struct RXQUEUE {
    uint16_t cch; // bytes waiting
    uint16_t cb;  // queue size
} RXQUEUE;
typedef struct MODEMSTATUS {
    uint8_t fbModemOn;
    uint8_t fbModemOff;
} MODEMSTATUS;
#pragma pack(pop)

// Parameter and data lengths are those the caller passes in paramMax/dataMax;
// paramLen/dataLen (either may be null) receive the lengths used.
// A packet of the wrong length gives ERROR_INVALID_PARAMETER and touches
// nothing; a request the device cannot do gives an error and leaves the data
// packet as it was.
// Unknown categories and functions give ERROR_NOT_SUPPORTED. A pipe serves
// only the two flushes (flushing input discards the bytes waiting) and the
// byte count (ASYNC_GETINQUECOUNT: the bytes waiting, as DosPeekNPipe shows them).
OS_API APIRET DosDevIOCtl(HFILE handle, uint32_t category, uint32_t function, void* param,
                          uint32_t paramMax, uint32_t* paramLen, void* data, uint32_t dataMax,
                          uint32_t* dataLen);

// ---- Pipes --------------------------------------------------------------
enum {
    NP_STATE_DISCONNECTED = 1,
    NP_STATE_LISTENING = 2,
    NP_STATE_CONNECTED = 3,
    NP_STATE_CLOSING = 4
};
typedef struct AVAILDATA {
    uint16_t cbpipe;    // bytes waiting in the pipe
    uint16_t cbmessage; // bytes in the next message (the whole count: a stream has no messages)
} AVAILDATA;
// Reports the bytes waiting (up to 65535) and the pipe's state without
// consuming anything; with a buffer, copies up to bufferSize waiting bytes.
// While bytes wait the state is NP_STATE_CONNECTED, even after the peer has
// gone, so that they are read; NP_STATE_CLOSING once it has gone and nothing
// is left. A handle that is no pipe gives ERROR_NOT_SUPPORTED.
OS_API APIRET DosPeekNPipe(HPIPE handle, void* buffer, uint32_t bufferSize, uint32_t* bytesRead,
                           AVAILDATA* avail, uint32_t* state);

// ---- Threads ------------------------------------------------------------
typedef void (*PFNTHREAD)(uintptr_t argument);
enum { CREATE_READY = 0, CREATE_SUSPENDED = 1 };
enum { PRTYS_PROCESS = 0, PRTYS_PROCESSTREE = 1, PRTYS_THREAD = 2 };
enum {
    PRTYC_NOCHANGE = 0,
    PRTYC_IDLETIME = 1,
    PRTYC_REGULAR = 2,
    PRTYC_TIMECRITICAL = 3,
    PRTYC_FOREGROUNDSERVER = 4
};
enum { DCWW_WAIT = 0, DCWW_NOWAIT = 1 };
enum { EXIT_THREAD = 0, EXIT_PROCESS = 1 };

// The stack is at least the system minimum whatever is asked for.
// (256 KiB, 4 MiB under sanitizers). Flags: CREATE_SUSPENDED; the stack
// bits 0x02 and 0x04 are accepted and need nothing on Linux.
OS_API APIRET DosCreateThread(TID* tid, PFNTHREAD entry, uintptr_t argument, uint32_t flags,
                              uint32_t stackSize);
// Time-critical maps to the highest priority the process may set (real-time
// where allowed, else the best nice value); never an error for lack of rights.
OS_API APIRET DosSetPriority(uint32_t scope, uint32_t priorityClass, int32_t delta, uint32_t id);
// POSIX cannot stop a thread safely at any point, so suspension is
// cooperative: a suspended thread stops at its next call into this layer
// (sleep, semaphore wait, device request, ...) and stays there until resumed.
// A thread is never stopped inside the critical section or while it owns a
// mutex semaphore; it stops at the first such call after it leaves them.
// Suspensions nest: n suspends need n resumes.
OS_API APIRET DosSuspendThread(TID tid);
OS_API APIRET DosResumeThread(TID tid);
// Waits for the end of the thread *tid (DCWW_WAIT) or reports ERROR_BUSY
// (DCWW_NOWAIT) while it runs. A thread can be waited for once.
OS_API APIRET DosWaitThread(TID* tid, uint32_t option);
// EXIT_THREAD ends the calling thread (the entry's return does the same).
OS_API void DosExit(uint32_t action, uint32_t result);
// The id this layer gave the calling thread, or 0 for a thread it did not start.
OS_API TID DosQueryCurrentThread(void);
OS_API APIRET DosSleep(uint32_t milliseconds);

// ---- Semaphores and the critical section -------------------------------
// A macro, not an enumerator: the value is beyond the range of int.
#define SEM_INDEFINITE_WAIT 0xFFFFFFFFu
enum { SEM_IMMEDIATE_RETURN = 0 };
// Names and shared attributes are not supported: pass null and 0.
OS_API APIRET DosCreateEventSem(const char* name, HEV* hev, uint32_t attributes, BOOL32 posted);
OS_API APIRET DosCloseEventSem(HEV hev);
// Posting a posted semaphore gives ERROR_ALREADY_POSTED; resetting a reset one
// ERROR_ALREADY_RESET. postCount (may be null) receives the posts since the last reset.
OS_API APIRET DosPostEventSem(HEV hev);
OS_API APIRET DosResetEventSem(HEV hev, uint32_t* postCount);
OS_API APIRET DosWaitEventSem(HEV hev, uint32_t timeoutMs);
OS_API APIRET DosQueryEventSem(HEV hev, uint32_t* postCount);

OS_API APIRET DosCreateMutexSem(const char* name, HMTX* hmtx, uint32_t attributes, BOOL32 owned);
OS_API APIRET DosCloseMutexSem(HMTX hmtx);
OS_API APIRET DosRequestMutexSem(HMTX hmtx, uint32_t timeoutMs); // recursive for its owner
OS_API APIRET DosReleaseMutexSem(HMTX hmtx);

// One process-wide lock. Other threads keep running; only entry is exclusive.
// Entries nest on the same thread.
OS_API APIRET DosEnterCritSec(void);
OS_API APIRET DosExitCritSec(void);

// ---- Time ---------------------------------------------------------------
enum { QSV_MS_COUNT = 14 };
// QSV_MS_COUNT: a 32-bit wrapping millisecond counter from a monotonic clock.
OS_API APIRET DosQuerySysInfo(uint32_t first, uint32_t last, void* buffer, uint32_t bufferSize);

// ---- Modules --------------------------------------------------------------
// The handle of a loaded shared library, given its file name (a full path, or
// the file name alone). 0 is stored when none is loaded under that name.
OS_API APIRET DosQueryModuleHandle(const char* moduleName, HMODULE* module);

// ---- Notices ------------------------------------------------------------
typedef uint32_t HWND;
enum { HWND_DESKTOP = 1 };
enum { MB_OK = 0x0000 };
enum { MBID_OK = 1, MBID_ERROR = 0xFFFF };
// There is no desktop: the notice is one line "<title>: <text>" on standard
// error, unless a notice hook is installed. Returns MBID_OK.
OS_API uint32_t WinMessageBox(HWND parent, HWND owner, const char* text, const char* title,
                              uint32_t windowId, uint32_t style);
// A process-wide hook that receives every notice instead of standard error
// (null restores standard error). The hook's result is returned to the caller.
typedef uint32_t (*PFNNOTICE)(const char* title, const char* text, void* context);
OS_API void OsSetNoticeHook(PFNNOTICE hook, void* context);

// ---- Device table -------------------------------------------------------
// Maps a device name (COMn or any other name; case-insensitive) to a path in
// the file system, consulted by DosOpen before the environment and defaults.
// An empty or null path removes the entry.
OS_API APIRET OsRegisterDevicePath(const char* name, const char* path);
// The path DosOpen would open for a COMn or \PIPE\ name, written into
// buffer (NUL-terminated). Gives ERROR_INVALID_NAME for a pipe name that
// climbs out of the pipe directory, ERROR_INVALID_PARAMETER when it does not fit.
OS_API APIRET OsResolveDeviceName(const char* name, char* buffer, uint32_t bufferSize);

// True when name is a COM name (COMn, any case, n from 1 to 2147483647,
// leading zeros allowed: "com01" is COM1); *number (may be null) receives n.
// The one reading of COM names: DosOpen and the comport tool both use it.
OS_API BOOL32 OsParseComName(const char* name, uint32_t* number);

// ---- Errors and tracing -------------------------------------------------
// A short English text for an error code above ("no such device or pipe"),
// or "unknown error" for a code this layer never gives. Never null.
OS_API const char* OsErrorText(APIRET rc);

// With COMPORT_TRACE=1 in the environment (ignored in set-user-id programs),
// every DosOpen, DosClose, DosRead, DosWrite and DosDevIOCtl writes one line
// to standard error: the call, the name and the path it resolved to, the
// packets or bytes in hex, the result and its text. A hook takes the lines
// instead (and turns tracing on); null puts back what the environment says.
// The line has no newline. The hook may be called from any thread.
typedef void (*PFNTRACE)(const char* line, void* context);
OS_API void OsSetTraceHook(PFNTRACE hook, void* context);

#ifdef __cplusplus
}
#endif
