// The services layer's own name for its API: everything is declared in the
// public header that clients include as <comport_os.h>.
#pragma once

#include "comport_os.h"
