// The text of each error code, for messages and the trace.
#include "internal.h"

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
