// PLACEHOLDER: bodies arrive with the issue that builds this concern.
#include "comport_data.h"
#include "methods.h"

namespace comport {

void SetOS2DCB(ComPort* /*somSelf*/) {}
void RaiseDTR(ComPort* /*somSelf*/) {}
void LowerDTR(ComPort* /*somSelf*/) {}
void RaiseRTS(ComPort* /*somSelf*/) {}
void LowerRTS(ComPort* /*somSelf*/) {}
int32_t BringRTSUp(ComPort* /*somSelf*/) { return 0; }
void SetXONXOFF(ComPort* /*somSelf*/, int32_t /*flag*/) {}
int32_t GetXONXOFF(ComPort* /*somSelf*/) { return 0; }
int32_t GotXOFF(ComPort* /*somSelf*/) { return 0; }
void CancelXOFF(ComPort* /*somSelf*/) {}
void SetRTSCTS(ComPort* /*somSelf*/, int32_t /*flag*/) {}
int32_t GetRTSCTS(ComPort* /*somSelf*/) { return 0; }
int32_t ModemStatus(ComPort* /*somSelf*/) { return 0; }
void SendBreak(ComPort* /*somSelf*/) {}
int32_t QuickHangup(ComPort* /*somSelf*/) { return 0; }
void EmptyOS2Buffer(ComPort* /*somSelf*/) {}
void DisableFIFOs(ComPort* /*somSelf*/) {}
int32_t EnableFIFOs(ComPort* /*somSelf*/) { return 0; }

} // namespace comport
