// Replaces operator new for the test program it is linked into: allocation
// goes to malloc, and a thread that has armed a failure gets one.
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations of this thread left before one fails; -1: none fails.
thread_local long allocationsBeforeFailure = -1;
thread_local bool allocationFailed = false;

void* allocate(size_t size) noexcept {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        allocationFailed = true;
        return nullptr;
    }
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
    return std::malloc(size ? size : 1);
}

} // namespace

void testsupport::failAllocationAfter(long n) {
    allocationFailed = false;
    allocationsBeforeFailure = n;
}

bool testsupport::disarmAllocationFailure() {
    allocationsBeforeFailure = -1;
    return allocationFailed;
}

void* operator new(size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
