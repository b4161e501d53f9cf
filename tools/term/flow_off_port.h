// The port class of a session that keeps hardware flow control off.
#pragma once

#include <comport.h>

namespace tool {

// A class derived from ComPort whose BringRTSUp, which every open of a
// serial port asks through the method table, leaves RTS/CTS off at once:
// the class's own looks for CTS for up to 300 ms first, a wait a session
// that turns RTS/CTS off after the open (--flow none or soft) has no use for.
// Built once, on first use.
SOMClass* flowOffPortClass();

} // namespace tool
