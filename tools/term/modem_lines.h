// The modem lines the tool drives (DTR, RTS), set on the handle the class
// lends.
#pragma once

#include "term/live_settings.h"

#include <comport.h>
#include <cstdint>

namespace tool {

// Sets DTR and RTS on the handle the class lends: on where asked, off where
// asked, the others left alone. False when the driver refuses.
bool setModemLines(ComPort* port, uint8_t on, uint8_t off);

// The class holds DTR and RTS on in every control block it sends (the open,
// a flow change, a hang-up): a line the tool keeps off is lowered again.
// False when the driver refuses.
bool reassertLines(ComPort* port, const LiveSettings& s);

// A request that changes no line: refused by a driver without modem lines
// (a pseudo-terminal), whose DTR the class's calls would not move either.
bool hasModemLines(ComPort* port);

} // namespace tool
