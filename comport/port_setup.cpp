// PLACEHOLDER: bodies arrive with the issue that builds this concern.
#include "comport_data.h"
#include "methods.h"

namespace comport {

void SetComPortInfo(ComPort* /*somSelf*/, int32_t /*port*/, uint32_t /*bitRate*/, int32_t /*parity*/, int32_t /*dataBits*/, int32_t /*stopBits*/, const char* /*pipeName*/) {}
void ClosePort(ComPort* /*somSelf*/) {}
int32_t IsOpen(ComPort* /*somSelf*/) { return 0; }
int32_t QueryCOMHandle(ComPort* /*somSelf*/) { return 0; }
int32_t SaveCOMParameters(ComPort* /*somSelf*/, int32_t /*port*/) { return 0; }
int32_t RestoreCOMParameters(ComPort* /*somSelf*/, int32_t /*port*/) { return 0; }

} // namespace comport
