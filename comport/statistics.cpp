// PLACEHOLDER: bodies arrive with the issue that builds this concern.
#include "comport_data.h"
#include "methods.h"

namespace comport {

int32_t GetInstRecvCPS(ComPort* /*somSelf*/) { return 0; }
int32_t GetAvgRecvCPS(ComPort* /*somSelf*/, int32_t /*baseCount*/) { return 0; }
int32_t GetAvgSendCPS(ComPort* /*somSelf*/, int32_t /*baseCount*/) { return 0; }
void ResetAvgCPS(ComPort* /*somSelf*/) {}

} // namespace comport
