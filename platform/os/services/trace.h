// The request trace (trace.cpp).
#pragma once

#include "os_services.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace os::detail {

// The entry points DosOpen, DosClose, DosRead, DosWrite and DosDevIOCtl begin
// with `if (tracing()) return traceX(...)`; off, that is one relaxed load.
extern std::atomic<bool> traceActive;
bool traceOutermostCall();
inline bool tracing() {
    return traceActive.load(std::memory_order_relaxed) && traceOutermostCall();
}
APIRET traceOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t openFlags,
                 uint32_t openMode);
APIRET traceClose(HFILE handle);
APIRET traceRead(HFILE handle, void* buffer, uint32_t count, uint32_t* done);
APIRET traceWrite(HFILE handle, const void* buffer, uint32_t count, uint32_t* done);
// One line of a network port's wire (Com Port Control commands and their
// outcome, negotiation changes); callers test traceActive first.
void traceNetwork(const std::string& line);
// Packets are shown only when shapely (their lengths are those of the
// request, as the caller has checked), so that nothing beyond what the
// caller passed is read.
APIRET traceIoctl(HFILE handle, uint32_t category, uint32_t function, void* param,
                  uint32_t paramMax, uint32_t* paramLen, void* data, uint32_t dataMax,
                  uint32_t* dataLen, bool shapely);
// One line at the moment a handle's device is found gone (while tracing).
void traceGone(HFILE handle, const char* seenBy);

} // namespace os::detail
