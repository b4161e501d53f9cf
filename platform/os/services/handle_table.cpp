// The one counter that every kind of handle takes its values from.
#include "services/handle_table.h"

#include "os_services.h"

#include <atomic>

namespace os::detail {

namespace {

std::atomic<uint32_t> handleCounter{0};

} // namespace

uint32_t nextHandleValue() {
    // The counter wraps; 0 is never a handle.
    for (;;)
        if (uint32_t h = handleCounter.fetch_add(1, std::memory_order_relaxed) + 1) return h;
}

} // namespace os::detail

extern "C" void OsTestSetHandleCounter(uint32_t value) {
    os::detail::handleCounter.store(value, std::memory_order_relaxed);
}
