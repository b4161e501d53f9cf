/* ComPort: the virtual modem, a testing and demo instrument in a static
 * library of its own (libcomport-virtual.a; CMake ComPort::virtual), not in
 * the shared libraries. A Hayes-style modem answers behind a COM name while
 * it runs, so that a program can try the class without hardware:
 *
 *   ComPortVirtualModem* modem = 0;
 *   if (ComPortStartVirtualModem("COM1", COMPORT_MODEM_ON_DEVICE, 1, &modem) == NO_ERROR) {
 *       ... open COM1 with SetComPortInfo, send "AT^M", read "OK" ...
 *       ComPortStopVirtualModem(modem);
 *   }
 *
 * COMPORT_MODEM_ON_DEVICE puts it behind an in-process virtual serial
 * device, where DTR reaches the modem (a drop hangs up), DCD follows the
 * call and CTS and DSR are on. COMPORT_MODEM_ON_PTY runs it on the master
 * side of a fresh pseudo-terminal pair, whose slave the name is mapped to
 * (OsRegisterDevicePath): real tty calls, but no modem lines at all.
 *
 * The modem understands AT, ATI (COMPORT_VIRTUAL_MODEM_IDENTIFICATION),
 * E0/E1, D (every number answers COMPORT_VIRTUAL_MODEM_CONNECT, and the far
 * end echoes what is sent), "+++" with a second's silence either side, O, H,
 * Sn=v and Sn?, Z and &F; every line is answered with verbose result codes.
 */
#ifndef COMPORT_VIRTUAL_H_INCLUDED
#define COMPORT_VIRTUAL_H_INCLUDED

#include <comport_os.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COMPORT_VIRTUAL_MODEM_IDENTIFICATION "ComPort Virtual Modem 1.2"
#define COMPORT_VIRTUAL_MODEM_CONNECT "CONNECT 115200"

/* Where the modem sits. */
enum { COMPORT_MODEM_ON_DEVICE = 0, COMPORT_MODEM_ON_PTY = 1 };

typedef struct ComPortVirtualModem ComPortVirtualModem;

/* Starts a modem behind comName (COMn or any other name), in place of what
 * the name stood for; echo is its command echo after a reset (1: E1, the
 * usual factory setting; 0: E0, as a dialler sets it). *modem receives it.
 * ERROR_INVALID_PARAMETER for a null name or modem or an unknown place,
 * ERROR_INVALID_NAME for a name that cannot be registered, ERROR_GEN_FAILURE
 * when no pseudo-terminal can be had, ERROR_NOT_ENOUGH_MEMORY. */
APIRET ComPortStartVirtualModem(const char* comName, uint32_t where, BOOL32 echo,
                                ComPortVirtualModem** modem);
/* The pseudo-terminal's slave path for COMPORT_MODEM_ON_PTY, else "". */
const char* ComPortVirtualModemPath(const ComPortVirtualModem* modem);
/* Stops the modem and removes its name; handles still open on the virtual
 * device keep it until they close. Null is ignored. */
void ComPortStopVirtualModem(ComPortVirtualModem* modem);

#ifdef __cplusplus
}
#endif

#endif /* COMPORT_VIRTUAL_H_INCLUDED */
