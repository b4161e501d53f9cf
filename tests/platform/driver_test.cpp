// In-process drivers (OsRegisterDriver): a handle keeps its driver alive
// after the name is unregistered or registered anew, and the driver's
// release comes exactly once, after the last close.
#include "open_name.h"
#include "os_services.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Counts {
    int opens = 0, closes = 0, reads = 0, releases = 0;
};

const OsDriver kCountingDriver = {
    [](void* device, void** handle) -> APIRET {
        ++static_cast<Counts*>(device)->opens;
        *handle = device;
        return NO_ERROR;
    },
    [](void* handle) { ++static_cast<Counts*>(handle)->closes; },
    [](void* handle, void*, uint32_t, uint32_t* done) -> APIRET {
        ++static_cast<Counts*>(handle)->reads;
        *done = 0;
        return NO_ERROR;
    },
    [](void*, const void*, uint32_t count, uint32_t* done) -> APIRET {
        *done = count;
        return NO_ERROR;
    },
    [](void*, uint32_t, uint32_t, void*, uint32_t, void*, uint32_t) -> APIRET {
        return ERROR_NOT_SUPPORTED;
    },
    [](void* device) { ++static_cast<Counts*>(device)->releases; },
    nullptr, // no readiness descriptor
};

HFILE openName(const char* name) {
    HFILE h = 0;
    EXPECT_EQ(testsupport::openName(name, h), NO_ERROR);
    return h;
}

TEST(Driver, HandleOutlivesItsRegistrationAndReleaseComesOnceAfterTheLastClose) {
    Counts first, second;
    ASSERT_EQ(OsRegisterDriver("COM21", &kCountingDriver, &first), NO_ERROR);
    HFILE a = openName("com21");
    HFILE b = openName("COM21");
    EXPECT_EQ(first.opens, 2);

    // The name now stands for another driver; the open handles keep the first.
    ASSERT_EQ(OsRegisterDriver("COM21", &kCountingDriver, &second), NO_ERROR);
    char buffer[4];
    uint32_t done = 0;
    EXPECT_EQ(DosRead(a, buffer, sizeof buffer, &done), NO_ERROR);
    EXPECT_EQ(first.reads, 1);
    EXPECT_EQ(DosClose(a), NO_ERROR);
    EXPECT_EQ(first.releases, 0) << "released while a handle is still open";
    EXPECT_EQ(DosClose(b), NO_ERROR);
    EXPECT_EQ(first.closes, 2);
    EXPECT_EQ(first.releases, 1);

    ASSERT_EQ(OsRegisterDriver("COM21", nullptr, nullptr), NO_ERROR);
    EXPECT_EQ(second.opens, 0);
    EXPECT_EQ(second.releases, 1);
    EXPECT_EQ(first.releases, 1);
}

// When no handle can be had for an opened driver, the driver is closed
// again at once instead of being left open for ever.
TEST(Driver, AnOpenThatFindsTheHandleTableFullIsClosedAgain) {
    Counts c;
    ASSERT_EQ(OsRegisterDriver("COM23", &kCountingDriver, &c), NO_ERROR);
    std::vector<HFILE> handles;
    APIRET rc = NO_ERROR;
    while (rc == NO_ERROR && handles.size() < 100000) {
        HFILE h = 0;
        uint32_t action = 0;
        rc = DosOpen("COM23", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                     OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
        if (rc == NO_ERROR) handles.push_back(h);
    }
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(c.opens, static_cast<int>(handles.size()) + 1);
    EXPECT_EQ(c.closes, 1);
    for (HFILE h : handles)
        DosClose(h);
    EXPECT_EQ(c.closes, c.opens);
    OsRegisterDriver("COM23", nullptr, nullptr);
}

TEST(Driver, IncompleteDriversAreRefused) {
    OsDriver missingRead = kCountingDriver;
    missingRead.read = nullptr;
    Counts c;
    EXPECT_EQ(OsRegisterDriver("COM22", &missingRead, &c), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OsRegisterDriver(nullptr, &kCountingDriver, &c), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(c.releases, 0);
}

} // namespace
