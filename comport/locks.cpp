// PLACEHOLDER: bodies arrive with the issue that builds this concern.
#include "comport_data.h"
#include "methods.h"

namespace comport {

int32_t MasterLock(ComPort* /*somSelf*/) { return 0; }
int32_t MasterUnLock(ComPort* /*somSelf*/) { return 0; }
int32_t ExclusiveLock(ComPort* /*somSelf*/, const char* /*name*/) { return 0; }
int32_t ExclusiveUnLock(ComPort* /*somSelf*/) { return 0; }
int32_t QueryExclusiveLockName(ComPort* /*somSelf*/, char* /*buffer*/) { return 0; }
int32_t QueryExclusiveLock(ComPort* /*somSelf*/) { return 0; }

} // namespace comport
