#include "term/modem_lines.h"

#include <comport_os.h>

namespace tool {

// Sets DTR and RTS on the handle the class lends: on where asked, off where
// asked, the others left alone. False when the driver refuses.
bool setModemLines(ComPort* port, uint8_t on, uint8_t off) {
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    if (handle == 0) return false;
    uint8_t param[2] = {on, off};
    uint8_t error[2] = {};
    uint32_t paramLen = sizeof param, dataLen = sizeof error;
    return DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, param, sizeof param, &paramLen,
                       error, sizeof error, &dataLen) == NO_ERROR;
}

// The class holds DTR and RTS on in every control block it sends (the open,
// a flow change, a hang-up): a line the tool keeps off is lowered again.
// False when the driver refuses.
bool reassertLines(ComPort* port, const LiveSettings& s) {
    uint8_t off = 0xFF;
    if (!s.dtr) off &= DTR_OFF;
    if (!s.rts && !s.rtsCts) off &= RTS_OFF;
    return off == 0xFF || setModemLines(port, 0, off);
}

// A request that changes no line: refused by a driver without modem lines
// (a pseudo-terminal), whose DTR the class's calls would not move either.
bool hasModemLines(ComPort* port) {
    return setModemLines(port, 0, 0xFF);
}

} // namespace tool
