// What the services' sources share about threads: the suspension point,
// held locks and the counts of live threads and semaphores (threads.cpp,
// semaphores.cpp).
#pragma once

#include <cstddef>

namespace os::detail {

// Every service entry point calls this: a thread of this layer that has
// been suspended parks here until resumed, unless it is inside the critical
// section or owns a mutex semaphore.
void suspensionPoint();
// Held-lock depth of the calling thread (no parking while above zero).
void enterHeldLock();
void leaveHeldLock();
size_t liveThreadCount();
size_t semaphoreCount();
// Releases whatever critical-section entries the calling thread still holds
// (a thread that ends inside it must not block everyone else).
void releaseCritSecOfEndingThread();

} // namespace os::detail
