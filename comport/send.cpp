// PLACEHOLDER: bodies arrive with the issue that builds this concern.
#include "comport_data.h"
#include "methods.h"

namespace comport {

void SendByte(ComPort* /*somSelf*/, int32_t /*value*/) {}
void SendBytes(ComPort* /*somSelf*/, const void* /*data*/, uint32_t /*length*/) {}
void SendCR(ComPort* /*somSelf*/) {}
void SendLF(ComPort* /*somSelf*/) {}
void SendCRLF(ComPort* /*somSelf*/) {}
void SendString(ComPort* /*somSelf*/, const char* /*text*/, uint32_t /*delayMs*/) {}
void SendStringCR(ComPort* /*somSelf*/, const char* /*text*/, uint32_t /*delayMs*/) {}
int32_t QuerySignalSD(ComPort* /*somSelf*/) { return 0; }

} // namespace comport
