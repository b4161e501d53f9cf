// Event and mutex semaphores.
#include "os_services.h"
#include "timing.h"
#include "unix_socket_peer.h" // waitUntil

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks the event and mutex semaphore calls by their return codes and post counts. Much of it
// runs on the test's own thread; a std::thread joins in where a second party must wait, race or be
// refused ownership. Each test creates its own handle, so no state passes from one test to the
// next. Results from helper threads come back through variables seeded with 999, so a call that
// has not returned yet cannot be mistaken for one that gave an expected code.
TEST(EventSem, PostAndResetReportWhatTheyFound) {
    HEV ev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, 0), NO_ERROR);
    // The seed of 99 shows that the count is written even when the reset is refused: it must read
    // 0 afterwards.
    uint32_t count = 99;
    EXPECT_EQ(DosResetEventSem(ev, &count), ERROR_ALREADY_RESET);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DosPostEventSem(ev), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(ev), ERROR_ALREADY_POSTED); // stays posted, counts the post
    // The query leaves the count alone, so the reset further down still reports 2; the query after
    // that reset finds 0.
    EXPECT_EQ(DosQueryEventSem(ev, &count), NO_ERROR);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(DosWaitEventSem(ev, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosResetEventSem(ev, &count), NO_ERROR);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(DosQueryEventSem(ev, &count), NO_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(ev), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWaitEventSem(ev, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosCloseEventSem(ev), ERROR_INVALID_HANDLE);
}

TEST(EventSem, CreateRefusesWhatItCannotDo) {
    HEV ev = 0;
    EXPECT_EQ(DosCreateEventSem(nullptr, nullptr, 0, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateEventSem("\\SEM32\\named", &ev, 0, 0), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DosCreateEventSem(nullptr, &ev, 1, 0), ERROR_NOT_SUPPORTED);
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, 1), NO_ERROR); // created posted
    EXPECT_EQ(DosWaitEventSem(ev, 0), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
}

TEST(EventSem, TimedWaitRunsOutWith640) {
    HEV ev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, 0), NO_ERROR);
    // The bound is 55 for a 60 ms wait to allow for timer rounding, and there is no upper bound
    // because a busy machine may wake late. The bare 640 pins the number itself, not just the
    // constant's name.
    EXPECT_GE(testsupport::msToRun([&] { EXPECT_EQ(DosWaitEventSem(ev, 60), 640u); }), 55.0);
    EXPECT_EQ(DosWaitEventSem(ev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
}

TEST(EventSem, PostReleasesAnIndefiniteWaiterAndCloseRefusesWhileItWaits) {
    HEV ev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, 0), NO_ERROR);
    std::atomic<APIRET> rc{999};
    std::thread waiter([&] { rc.store(DosWaitEventSem(ev, SEM_INDEFINITE_WAIT)); });
    // Gives the waiter time to block. The ERROR_BUSY below depends on a thread being inside the
    // wait when the close comes.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rc.load(), 999u);
    EXPECT_EQ(DosCloseEventSem(ev), ERROR_BUSY);
    EXPECT_EQ(DosPostEventSem(ev), NO_ERROR);
    waiter.join();
    EXPECT_EQ(rc.load(), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
}

TEST(EventSem, PostThenQuickResetStillReleasesTheWaiter) {
    HEV ev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, 0), NO_ERROR);
    std::atomic<APIRET> rc{999};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting.store(true);
        rc.store(DosWaitEventSem(ev, 5000));
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return waiting.load(); }, 5s));
    // The flag is set before the wait call, so it proves only that the thread has started. Without
    // this pause, post and reset could both pass before the wait begins, and the waiter would sit
    // out its 5 s.
    std::this_thread::sleep_for(50ms);
    DosPostEventSem(ev);
    // Follows the post at once, so a waiter that merely rechecked the posted state on waking would
    // find it cleared and time out.
    DosResetEventSem(ev, nullptr);
    waiter.join();
    EXPECT_EQ(rc.load(), NO_ERROR);
    DosCloseEventSem(ev);
}

TEST(EventSem, OfTwoThreadsRacingToResetOnlyOneWins) {
    HEV gate = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &gate, 0, 0), NO_ERROR);
    // The race is narrow, hence 300 rounds. The winner of one round leaves the gate reset, which
    // is why the next post must return NO_ERROR.
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(DosPostEventSem(gate), NO_ERROR);
        std::atomic<int> ready{0};
        APIRET results[2] = {999, 999};
        APIRET seen[2] = {999, 999};
        auto racer = [&](int i) {
            seen[i] = DosWaitEventSem(gate, SEM_IMMEDIATE_RETURN); // both see it posted
            // A spinning barrier: neither thread resets until both have looked, otherwise the
            // slower one could find the gate already reset. Spinning also lets them go on nearly
            // together.
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            results[i] = DosResetEventSem(gate, nullptr);
        };
        std::thread a(racer, 0), b(racer, 1);
        a.join();
        b.join();
        ASSERT_EQ(seen[0], NO_ERROR);
        ASSERT_EQ(seen[1], NO_ERROR);
        int winners = (results[0] == NO_ERROR) + (results[1] == NO_ERROR);
        int losers = (results[0] == ERROR_ALREADY_RESET) + (results[1] == ERROR_ALREADY_RESET);
        ASSERT_EQ(winners, 1) << "round " << round;
        ASSERT_EQ(losers, 1) << "round " << round;
    }
    DosCloseEventSem(gate);
}

TEST(MutexSem, RecursiveForItsOwnerExclusiveForOthers) {
    HMTX m = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, 0), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(m, SEM_INDEFINITE_WAIT), NO_ERROR);
    // The owner now holds it two deep, so two releases succeed further down and the third is
    // refused.
    ASSERT_EQ(DosRequestMutexSem(m, 0), NO_ERROR);

    std::atomic<APIRET> other{999};
    std::thread t([&] { other.store(DosRequestMutexSem(m, 50)); });
    t.join();
    EXPECT_EQ(other.load(), ERROR_TIMEOUT);
    // A release by a non-owner must fail without lowering the depth; the owner's two later
    // releases confirm that.
    std::thread u([&] { other.store(DosReleaseMutexSem(m)); });
    u.join();
    EXPECT_EQ(other.load(), ERROR_NOT_OWNER);
    EXPECT_EQ(DosCloseMutexSem(m), ERROR_BUSY);

    EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(m), ERROR_NOT_OWNER);
    // This thread has to release what it took, since a release from the test's thread would be
    // refused as not the owner.
    std::thread v([&] {
        other.store(DosRequestMutexSem(m, 1000));
        DosReleaseMutexSem(m);
    });
    v.join();
    EXPECT_EQ(other.load(), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(m, 0), ERROR_INVALID_HANDLE);
}

TEST(MutexSem, CreatedOwnedBelongsToTheCreator) {
    HMTX m = 0;
    // The last argument of 1 makes the creator the owner, so one release without a request
    // balances it.
    ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, 1), NO_ERROR);
    std::atomic<APIRET> other{999};
    std::thread t([&] { other.store(DosRequestMutexSem(m, 0)); });
    t.join();
    EXPECT_EQ(other.load(), ERROR_TIMEOUT);
    EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
}

} // namespace
