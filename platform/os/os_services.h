// The services layer's own name for its API: the public header that clients
// include as <comport_os.h>, and the seams its tests use.
#pragma once

#include "comport_os.h"
#include "os_seams.h"
