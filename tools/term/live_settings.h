// The line settings of a terminal session as its keys change them.
#pragma once

#include "port/line_state.h"

namespace tool {

// What the keys may change, carried over a reconnect.
struct LiveSettings {
    LineSettings line;
    bool rtsCts = false;
    bool xonXoff = false;
    bool dtr = true; // the tool's own view of the lines it drives
    bool rts = true;
};

} // namespace tool
