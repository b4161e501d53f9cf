// The error codes: the text of each, for messages and the trace, and the
// errno values of the system calls behind the services mapped onto them.
#include "services/errors.h"

#include "os_services.h"

#include <cerrno>

namespace os::detail {

// Maps 0 to NO_ERROR, so a caller may pass on a result that could be success. Shares some errno
// values with openErrno but not their meaning: ENODEV here is a device lost while open, there a
// name with nothing behind it.
APIRET fromErrno(int err) {
    switch (err) {
    case 0:
        return NO_ERROR;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOTTY:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    // A peer that has gone shows up under different errno values depending on the call; callers
    // see one code for all of them.
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return ERROR_BROKEN_PIPE;
    case ENOMEM:
    case ENOBUFS:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case EBUSY:
        return ERROR_BUSY;
    case ENODEV: // an open device's hardware has gone (USB unplugged)
        return ERROR_DEV_NOT_EXIST;
    default:
        return ERROR_GEN_FAILURE; // EIO (a hung-up tty) and the rest
    }
}

// Call only after a failure: 0 has no case and would come back as ERROR_GEN_FAILURE. EAGAIN has
// none either, so connectSocket turns it into ERROR_PIPE_BUSY before calling here.
APIRET openErrno(int err) {
    switch (err) {
    case ENOENT:
    // A socket file can outlast its server; connecting then gives ECONNREFUSED, reported like a
    // missing name.
    case ECONNREFUSED:
    case ENXIO:
    case ENODEV:
    case EIO: // a serial port node with no hardware behind it
        return ERROR_FILE_NOT_FOUND;
    // Only a path component that is not a directory lands here; a missing directory gives ENOENT,
    // hence ERROR_FILE_NOT_FOUND.
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    // The socket exists but is not a stream socket.
    case EPROTOTYPE:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EBUSY:
        return ERROR_BUSY;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace os::detail

// Returns string literals, never null, so the caller must not free or modify the text. A new error
// code needs a case here, or it reads as "unknown error".
extern "C" const char* OsErrorText(APIRET rc) {
    switch (rc) {
    case NO_ERROR:
        return "no error";
    case ERROR_FILE_NOT_FOUND:
        return "no such device or pipe";
    case ERROR_PATH_NOT_FOUND:
        return "no such directory";
    case ERROR_ACCESS_DENIED:
        return "access denied";
    case ERROR_INVALID_HANDLE:
        return "invalid or closed handle";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "not enough memory";
    case ERROR_GEN_FAILURE:
        return "device failure";
    case ERROR_NOT_SUPPORTED:
        return "not supported by the device";
    case ERROR_DEV_NOT_EXIST:
        return "the device has gone";
    case ERROR_INVALID_PARAMETER:
        return "invalid parameter";
    case ERROR_BROKEN_PIPE:
        return "the pipe's far end has gone";
    case ERROR_INVALID_NAME:
        return "invalid name";
    case ERROR_MOD_NOT_FOUND:
        return "no such module";
    case ERROR_ALREADY_POSTED:
        return "already posted";
    case ERROR_ALREADY_RESET:
        return "already reset";
    case ERROR_NOT_OWNER:
        return "not the owner";
    case ERROR_TIMEOUT:
        return "timed out";
    case ERROR_INVALID_THREADID:
        return "no such thread";
    case ERROR_BUSY:
        return "busy";
    case ERROR_PIPE_BUSY:
        return "the pipe server is busy";
    case ERROR_NOT_FROZEN:
        return "the thread is not suspended";
    default:
        return "unknown error";
    }
}
