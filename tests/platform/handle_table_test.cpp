// The handle tables under load: many threads using, closing and making
// handles at once, and a table that runs full.
#include "os_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Threads post and reset semaphores that another thread keeps closing and
// replacing. A call on a handle closed under it answers ERROR_INVALID_HANDLE
// and never reaches the semaphore made after it: every new semaphore is
// created reset and nobody but the racers posts, so one found posted by its
// creator right after creation was reached through a stale value.
TEST(HandleTable, CallsRacingACloseNeverReachTheNextSemaphore) {
    constexpr int kRounds = 2000;
    constexpr int kRacers = 4;
    std::atomic<HEV> current{0};
    std::atomic<bool> stop{false};
    std::atomic<int> strayResults{0};

    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
        racers.emplace_back([&] {
            while (!stop.load()) {
                HEV h = current.load();
                uint32_t count = 0;
                APIRET post = DosPostEventSem(h);
                APIRET reset = DosResetEventSem(h, &count);
                if (post != NO_ERROR && post != ERROR_ALREADY_POSTED &&
                    post != ERROR_INVALID_HANDLE)
                    ++strayResults;
                if (reset != NO_ERROR && reset != ERROR_ALREADY_RESET &&
                    reset != ERROR_INVALID_HANDLE)
                    ++strayResults;
            }
        });

    std::set<HEV> issued;
    int foundPosted = 0;
    for (int round = 0; round < kRounds; ++round) {
        HEV fresh = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &fresh, 0, 0), NO_ERROR);
        EXPECT_TRUE(issued.insert(fresh).second) << "handle value " << fresh << " issued twice";
        uint32_t count = 0;
        ASSERT_EQ(DosQueryEventSem(fresh, &count), NO_ERROR);
        if (count != 0) ++foundPosted;
        HEV old = current.exchange(fresh);
        if (old != 0) {
            EXPECT_EQ(DosCloseEventSem(old), NO_ERROR);
        }
    }
    stop.store(true);
    for (auto& t : racers)
        t.join();
    EXPECT_EQ(DosCloseEventSem(current.load()), NO_ERROR);
    EXPECT_EQ(foundPosted, 0);
    EXPECT_EQ(strayResults.load(), 0);
    EXPECT_EQ(OsTestOpenHandleCount(), 0u);
}

// Values are not issued twice before the counter wraps, and a closed one
// stays dead even after the place it had in the table has gone to later
// handles: enough handles are made and closed for every place to be reused
// several times, then every old value is tried on the live ones' kind.
TEST(HandleTable, ClosedValuesStayDeadAfterTheirPlacesAreReused) {
    constexpr int kMany = 40000;
    std::vector<HEV> closed;
    std::set<HEV> issued;
    closed.reserve(kMany);
    for (int i = 0; i < kMany; ++i) {
        HEV h = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &h, 0, 0), NO_ERROR);
        ASSERT_TRUE(issued.insert(h).second) << "handle value " << h << " issued twice";
        ASSERT_EQ(DosCloseEventSem(h), NO_ERROR);
        closed.push_back(h);
    }
    std::vector<HEV> live(64);
    for (HEV& h : live)
        ASSERT_EQ(DosCreateEventSem(nullptr, &h, 0, 0), NO_ERROR);
    int reached = 0;
    for (HEV old : closed)
        if (DosPostEventSem(old) != ERROR_INVALID_HANDLE) ++reached;
    EXPECT_EQ(reached, 0);
    for (HEV h : live) {
        uint32_t count = 99;
        EXPECT_EQ(DosQueryEventSem(h, &count), NO_ERROR);
        EXPECT_EQ(count, 0u) << "a stale value posted a live semaphore";
        EXPECT_EQ(DosCloseEventSem(h), NO_ERROR);
    }
}

// Mutex semaphores requested and released by threads while the one they
// use is closed and replaced: a request either gets a live semaphore or
// ERROR_INVALID_HANDLE, and a closed one never counts as owned.
TEST(HandleTable, MutexRequestsRacingACloseEndCleanly) {
    constexpr int kRounds = 1000;
    std::atomic<HMTX> current{0};
    std::atomic<bool> stop{false};
    std::atomic<int> strayResults{0};

    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i)
        users.emplace_back([&] {
            while (!stop.load()) {
                HMTX h = current.load();
                APIRET rc = DosRequestMutexSem(h, 1);
                if (rc == NO_ERROR) {
                    if (DosReleaseMutexSem(h) != NO_ERROR) ++strayResults;
                } else if (rc != ERROR_INVALID_HANDLE && rc != ERROR_TIMEOUT) {
                    ++strayResults;
                }
            }
        });

    for (int round = 0; round < kRounds; ++round) {
        HMTX fresh = 0;
        ASSERT_EQ(DosCreateMutexSem(nullptr, &fresh, 0, 0), NO_ERROR);
        HMTX old = current.exchange(fresh);
        if (old == 0) continue;
        // Refused while a user owns it; a user owns it only briefly.
        APIRET rc;
        while ((rc = DosCloseMutexSem(old)) == ERROR_BUSY)
            std::this_thread::yield();
        EXPECT_EQ(rc, NO_ERROR);
    }
    stop.store(true);
    for (auto& t : users)
        t.join();
    EXPECT_EQ(DosCloseMutexSem(current.load()), NO_ERROR);
    EXPECT_EQ(strayResults.load(), 0);
    EXPECT_EQ(OsTestOpenHandleCount(), 0u);
}

// The table of one kind holds a bounded number of live handles: past it a
// create is refused with ERROR_NOT_ENOUGH_MEMORY and makes nothing, and a
// close makes room again.
TEST(HandleTable, AFullTableRefusesCleanlyAndACloseMakesRoom) {
    constexpr size_t kFarBeyondAnyUse = 100000;
    std::vector<HEV> made;
    APIRET rc = NO_ERROR;
    while (made.size() < kFarBeyondAnyUse) {
        HEV h = 0;
        rc = DosCreateEventSem(nullptr, &h, 0, 0);
        if (rc != NO_ERROR) {
            EXPECT_EQ(h, 0u);
            break;
        }
        made.push_back(h);
    }
    ASSERT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(OsTestOpenHandleCount(), made.size());

    // Other kinds have tables of their own.
    HMTX mutex = 0;
    EXPECT_EQ(DosCreateMutexSem(nullptr, &mutex, 0, 0), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(mutex), NO_ERROR);

    ASSERT_EQ(DosCloseEventSem(made.back()), NO_ERROR);
    made.pop_back();
    HEV again = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &again, 0, 0), NO_ERROR);
    made.push_back(again);
    for (HEV h : made)
        EXPECT_EQ(DosCloseEventSem(h), NO_ERROR);
    EXPECT_EQ(OsTestOpenHandleCount(), 0u);
}

} // namespace

// Handle values come from one wrapping counter: across its wrap no value is
// 0, none lands on a handle that is still open, and what was open before the
// wrap keeps working while closed values stay dead.
TEST(HandleTable, ValuesWrapWithoutCollidingWithLiveHandles) {
    HEV early = 0, closedLate = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &early, 0, 0), NO_ERROR);
    ASSERT_EQ(DosPostEventSem(early), NO_ERROR); // one post tells it apart

    // The next value the counter gives would be early's, on the way round.
    OsTestSetHandleCounter(UINT32_MAX - 300);
    std::set<HEV> live = {early};
    std::vector<HEV> kept;
    for (int i = 0; i < 600; ++i) {
        HEV h = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &h, 0, 0), NO_ERROR) << "after " << i << " creates";
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(live.insert(h).second) << "value " << h << " is already live";
        if (i % 3 == 0) {
            kept.push_back(h);
        } else {
            ASSERT_EQ(DosCloseEventSem(h), NO_ERROR);
            live.erase(h);
            if (!closedLate) closedLate = h;
        }
        if (i == 300) OsTestSetHandleCounter(early - 1); // early's value comes next
    }
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](HEV h) { return h < 300; }))
        << "the counter did not wrap";

    uint32_t posts = 0;
    ASSERT_EQ(DosQueryEventSem(early, &posts), NO_ERROR);
    EXPECT_EQ(posts, 1u); // still the first semaphore, not a newer one
    EXPECT_EQ(DosQueryEventSem(closedLate, &posts), ERROR_INVALID_HANDLE);

    // Files share the counter: an open after the wrap works too.
    HFILE file = 0;
    uint32_t action = 0;
    ASSERT_EQ(DosOpen("/dev/null", &file, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, OPEN_ACCESS_READWRITE,
                      nullptr),
              NO_ERROR);
    EXPECT_FALSE(live.count(file));
    EXPECT_EQ(DosClose(file), NO_ERROR);
    for (HEV h : kept)
        EXPECT_EQ(DosCloseEventSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(early), NO_ERROR);
}

// A nearly full table still spends one counter value per handle made, so a
// closed value stays dead until the counter has gone all the way round (2^32
// values), however few places are free. Made near the wrap (through the
// counter seam) so that the wrap is crossed too, onto the values the held
// handles still have.
TEST(HandleTable, ANearlyFullTableSpendsOneValuePerHandle) {
    std::vector<HEV> held;
    for (;;) {
        HEV h = 0;
        if (DosCreateEventSem(nullptr, &h, 0, 0) != NO_ERROR) break;
        held.push_back(h);
    }
    ASSERT_GT(held.size(), 1000u);
    ASSERT_EQ(DosCloseEventSem(held.back()), NO_ERROR); // one place left
    held.pop_back();

    constexpr uint32_t kStart = UINT32_MAX - 5000;
    OsTestSetHandleCounter(kStart);
    const std::set<HEV> live(held.begin(), held.end());
    uint32_t expected = kStart;
    for (int i = 0; i < 20000; ++i) {
        // 0 is never a handle, and a value still live is passed over.
        do
            ++expected;
        while (expected == 0 || live.count(expected));
        HEV h = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &h, 0, 0), NO_ERROR) << "round " << i;
        ASSERT_EQ(h, expected) << "round " << i << ": values were spent on busy places";
        ASSERT_EQ(DosCloseEventSem(h), NO_ERROR);
    }
    for (HEV h : held)
        EXPECT_EQ(DosCloseEventSem(h), NO_ERROR);
    EXPECT_EQ(OsTestOpenHandleCount(), 0u);
}
