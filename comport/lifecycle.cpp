// PLACEHOLDER: bodies arrive with the issue that builds this concern.
#include "comport_data.h"
#include "methods.h"

namespace comport {

void OS2COMInit(ComPort* /*somSelf*/) {}
void OS2COMExit(ComPort* /*somSelf*/) {}
void OS2COMSuspend(ComPort* /*somSelf*/) {}
void OS2COMResume(ComPort* /*somSelf*/) {}

} // namespace comport
