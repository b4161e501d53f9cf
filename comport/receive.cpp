// PLACEHOLDER: bodies arrive with the issue that builds this concern.
#include "comport_data.h"
#include "methods.h"

namespace comport {

void ChunkIn(ComPort* /*somSelf*/) {}
int32_t GetByte(ComPort* /*somSelf*/) { return 0; }
int32_t GetBytes(ComPort* /*somSelf*/, void* /*buffer*/, int32_t /*maxBytes*/) { return 0; }
int32_t BufferSize(ComPort* /*somSelf*/) { return 0; }
int32_t GetBytesInBuffer(ComPort* /*somSelf*/) { return 0; }
int32_t BytesInOurBuffer(ComPort* /*somSelf*/) { return 0; }
void FlushBuffer(ComPort* /*somSelf*/) {}
void FlushIncoming(ComPort* /*somSelf*/) {}
void FlushOutgoing(ComPort* /*somSelf*/) {}
int32_t QuerySignalRD(ComPort* /*somSelf*/) { return 0; }
int32_t QueryCOMStatus(ComPort* /*somSelf*/) { return 0; }

} // namespace comport
