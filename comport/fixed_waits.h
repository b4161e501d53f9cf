// The waits the class makes by design, in milliseconds: named once, for the
// methods that make them and for the benchmark that subtracts them from what
// it times.
#pragma once

#include <cstdint>

namespace comport {

// BringRTSUp: the settle before the first look at CTS, then the one retry.
constexpr uint32_t kCtsSettleMs = 50;
constexpr uint32_t kCtsRetryMs = 250;
constexpr uint32_t kBreakMs = 250;  // SendBreak holds the line in break this long
constexpr uint32_t kHangupMs = 250; // QuickHangup keeps DTR down this long

} // namespace comport
