// What the rest of the class takes from the receive side besides its methods.
#pragma once

#include <cstdint>

namespace comport {

// The most bytes the receive queue holds before a poll reads nothing more
// and leaves the rest in the driver: COMPORT_QUEUE_LIMIT (bytes, ignored in
// a privileged process), else 64 MiB. Read once per life, by OS2COMInit.
int32_t receiveQueueLimit();

} // namespace comport
