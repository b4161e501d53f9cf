// Out-of-memory tests: fail one chosen allocation of the calling thread.
// failing_allocator.cpp replaces operator new, so it is linked only into the
// test programs that use it.
#pragma once

#include "../descriptors.h"
#include "os_services.h"

#include <gtest/gtest.h>

#include <functional>

namespace testsupport {

// The calling thread's allocation n (0: the next) fails, once.
void failAllocationAfter(long n);
// Ends the arming; true when the failure happened.
bool disarmAllocationFailure();

// Runs call with its 1st, 2nd, ... allocation failing until a run makes no
// allocation fail. Each failed run must give ERROR_NOT_ENOUGH_MEMORY (or
// what failed() accepts) and leave no descriptor or handle behind once undo
// has ended what the run made; check looks at anything else.
inline void failEachAllocation(
    const std::function<APIRET()>& call, const std::function<void()>& undo,
    const std::function<void()>& check = [] {},
    const std::function<bool(APIRET)>& failed =
        [](APIRET rc) { return rc == ERROR_NOT_ENOUGH_MEMORY; }) {
    const int fds = openDescriptors();
    const uint32_t handles = OsTestOpenHandleCount();
    long runs = 0;
    for (long n = 0;; ++n) {
        failAllocationAfter(n);
        const APIRET rc = call();
        const bool hit = disarmAllocationFailure();
        undo();
        if (!hit) {
            EXPECT_EQ(rc, NO_ERROR) << "with every allocation served";
            break;
        }
        ++runs;
        EXPECT_TRUE(failed(rc)) << "allocation " << n << " failed: result " << rc;
        EXPECT_EQ(openDescriptors(), fds) << "allocation " << n << " failed";
        EXPECT_EQ(OsTestOpenHandleCount(), handles) << "allocation " << n << " failed";
        check();
    }
    EXPECT_GT(runs, 0) << "the call made no allocation to fail";
}

} // namespace testsupport
