// The master and exclusive locks: results of every sequence of calls, the
// name kept with the exclusive lock, names at and beyond the limit, and
// callers racing on one object.
#include "../../comport/comport_data.h"
#include "../../comport/object_locks.h"
#include "unix_socket_peer.h"

#include <comport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each test gets a new object and frees it in TearDown. The object is not initialised or opened
// here, because the locks work without a port; the one test that needs an open port calls
// OS2COMInit itself.
struct Locks : ::testing::Test {
    void SetUp() override {
        port = ComPortNew();
        ASSERT_NE(port, nullptr);
        d = comport::record(port);
    }
    void TearDown() override { SOMObject_somFree(port); }

    // Folds the query's two answers into one string, so that a step can state its expectation as
    // plain text. The buffer holds 80 characters plus the terminator, and the Z filling would show
    // up in a comparison if the query returned 1 without storing a name.
    std::string heldName() {
        char buffer[81];
        std::memset(buffer, 'Z', sizeof buffer);
        if (ComPort_QueryExclusiveLockName(port, buffer) != 1) return "(free)";
        return buffer;
    }

    ComPort* port = nullptr;
    // The object's record, for checks on stored state that the public calls do not reveal.
    ComPortData* d = nullptr;
};

// One call and what it must answer; name is the argument of ExclusiveLock,
// held the name QueryExclusiveLockName must give afterwards.
enum class Op { Master, MasterUn, Exclusive, ExclusiveUn };
// For the calls that take no name, name is null and ignored. For Exclusive a null is itself the
// argument under test.
struct Step {
    Op op;
    const char* name;
    int32_t result;
    const char* held;
};

int32_t apply(ComPort* port, const Step& s) {
    switch (s.op) {
    case Op::Master:
        return ComPort_MasterLock(port);
    case Op::MasterUn:
        return ComPort_MasterUnLock(port);
    case Op::Exclusive:
        return ComPort_ExclusiveLock(port, s.name);
    case Op::ExclusiveUn:
        return ComPort_ExclusiveUnLock(port);
    }
    // No step expects -1, so an Op without a case would fail its comparison.
    return -1;
}

TEST_F(Locks, SequencesOfCalls) {
    const std::vector<std::vector<Step>> sequences = {
        // Master lock twice, unlock twice.
        {{Op::Master, nullptr, 1, "(free)"},
         {Op::Master, nullptr, 0, "(free)"},
         {Op::MasterUn, nullptr, 1, "(free)"},
         {Op::MasterUn, nullptr, 0, "(free)"}},
        // A second exclusive lock fails and keeps the first name.
        {{Op::Exclusive, "A", 1, "A"}, {Op::Exclusive, "B", 0, "A"}},
        // Unlock empties the name; a later lock stores the new one.
        {{Op::Exclusive, "first", 1, "first"},
         {Op::ExclusiveUn, nullptr, 1, "(free)"},
         {Op::ExclusiveUn, nullptr, 0, "(free)"},
         {Op::Exclusive, "second", 1, "second"}},
        // An empty name is a name.
        {{Op::Exclusive, "", 1, ""}, {Op::ExclusiveUn, nullptr, 1, "(free)"}},
        // The locks are independent.
        {{Op::Master, nullptr, 1, "(free)"},
         {Op::Exclusive, "both", 1, "both"},
         {Op::MasterUn, nullptr, 1, "both"},
         {Op::ExclusiveUn, nullptr, 1, "(free)"},
         {Op::Master, nullptr, 1, "(free)"}},
        // Missing names are refused and change nothing.
        {{Op::Exclusive, nullptr, 0, "(free)"}, {Op::Exclusive, "after", 1, "after"}},
    };
    for (size_t n = 0; n < sequences.size(); ++n) {
        // A sequence may end with a lock still held, as the second one does with "A", so each
        // starts on an object of its own.
        ComPort* fresh = ComPortNew();
        for (size_t i = 0; i < sequences[n].size(); ++i) {
            const Step& s = sequences[n][i];
            // heldName reads the fixture's port, so the fresh object takes its place for the step
            // and is swapped back afterwards. The checks in between must be EXPECT: an ASSERT
            // would return with the objects exchanged, and TearDown would free the fresh one and
            // leak the fixture's.
            std::swap(port, fresh);
            EXPECT_EQ(apply(port, s), s.result) << "sequence " << n << " step " << i;
            EXPECT_EQ(heldName(), s.held) << "sequence " << n << " step " << i;
            // An empty held name still counts as locked: "" expects 1, and "(free)" alone expects
            // 0.
            EXPECT_EQ(ComPort_QueryExclusiveLock(port), std::string(s.held) == "(free)" ? 0 : 1);
            std::swap(port, fresh);
        }
        SOMObject_somFree(fresh);
    }
}

TEST_F(Locks, QueryNameLeavesTheBufferAloneWhileFree) {
    char buffer[81];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(ComPort_QueryExclusiveLockName(port, buffer), 0);
    EXPECT_EQ(ComPort_ExclusiveLock(port, "x"), 1);
    EXPECT_EQ(ComPort_ExclusiveUnLock(port), 1);
    // Read from the record, since the query gives no name once the lock is free.
    EXPECT_STREQ(d->exclusiveLockName, "") << "the unlock empties the stored name";
    EXPECT_EQ(ComPort_QueryExclusiveLockName(port, buffer), 0);
    for (char c : buffer)
        ASSERT_EQ(c, 'Z');
    EXPECT_EQ(ComPort_QueryExclusiveLockName(port, nullptr), 0);
}

TEST_F(Locks, NameOfEightyCharactersIsKeptWholeAndLongerOnesRefused) {
    const std::string eighty(80, 'e');
    EXPECT_EQ(ComPort_ExclusiveLock(port, eighty.c_str()), 1);
    EXPECT_EQ(heldName(), eighty);
    EXPECT_EQ(ComPort_ExclusiveUnLock(port), 1);

    // Copied after the unlock, so the refused calls below are compared with a free lock. The
    // lengths start at 81, the first one past the limit.
    ComPortData before = *d;
    for (size_t length : {81u, 82u, 500u}) {
        const std::string tooLong(length, 'L');
        EXPECT_EQ(ComPort_ExclusiveLock(port, tooLong.c_str()), 0) << length;
        EXPECT_EQ(ComPort_QueryExclusiveLock(port), 0) << length;
        EXPECT_EQ(std::memcmp(&before, d, sizeof before), 0) << "nothing written, " << length;
    }
}

TEST_F(Locks, HeldLockDoesNotReadTheOfferedName) {
    EXPECT_EQ(ComPort_ExclusiveLock(port, "owner"), 1);
    // An unterminated over-long buffer: never read while the lock is held.
    std::vector<char> garbage(4096, 'g');
    EXPECT_EQ(ComPort_ExclusiveLock(port, garbage.data()), 0);
    EXPECT_EQ(heldName(), "owner");
}

TEST_F(Locks, OnlyTheExclusiveLockShowsInThePortStatusAndBothSurviveReopening) {
    testsupport::TempDir dir;
    testsupport::UnixSocketPeer peer(dir.path() + "/locks");
    ComPort_OS2COMInit(port);
    ComPort_SetComPortInfo(port, PIPE_PORT, 9600, 0, 8, 1, peer.path().c_str());
    ASSERT_TRUE(peer.accept(2s));
    ASSERT_EQ(ComPort_IsOpen(port), PIPE_PORT);
    // The baseline with neither lock held, against which the master lock must make no difference.
    int32_t openStatus = ComPort_QueryCOMStatus(port);

    EXPECT_EQ(ComPort_MasterLock(port), 1);
    EXPECT_EQ(ComPort_QueryCOMStatus(port), openStatus) << "the master lock is not reported";
    EXPECT_EQ(ComPort_QueryExclusiveLock(port), 0);
    EXPECT_EQ(ComPort_ExclusiveLock(port, "holder"), 1);
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 3);

    ComPort_ClosePort(port);
    ComPort_SetComPortInfo(port, PIPE_PORT, 9600, 0, 8, 1, peer.path().c_str());
    // The lock attempt serves as the probe: it would return 1 had the reopening released the lock,
    // and a refused attempt changes nothing.
    EXPECT_EQ(ComPort_MasterLock(port), 0) << "still held after the reopening";
    EXPECT_EQ(heldName(), "holder");
    ComPort_ClosePort(port);
    ComPort_OS2COMExit(port);
    EXPECT_EQ(ComPort_QueryExclusiveLock(port), 1) << "OS2COMExit leaves the locks";
}

TEST_F(Locks, RacingCallersExactlyOneWins) {
    constexpr int kRounds = 2000;
    // Starts below the first round, so neither contender can try before the main thread publishes
    // round 0.
    std::atomic<int> round{-1};
    std::atomic<int> wins[2] = {0, 0};
    std::atomic<int> done{0};
    auto contender = [&](int me) {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load() < r)
                std::this_thread::yield();
            // The win is added before done, so once the main thread sees both contenders done, the
            // round's wins are complete.
            wins[me] += ComPort_MasterLock(port);
            done += 1;
        }
    };
    std::thread a(contender, 0), b(contender, 1);
    for (int r = 0; r < kRounds; ++r) {
        // Safe to read here because both contenders have finished the previous round and are
        // waiting for the next.
        int before = wins[0] + wins[1];
        round = r;
        // done is never reset, so the target grows by two a round: 2 for round 0, 4 for round 1.
        while (done.load() < 2 * (r + 1))
            std::this_thread::yield();
        ASSERT_EQ(wins[0] + wins[1], before + 1) << "round " << r;
        // The main thread releases what a contender took, so the lock belongs to the object and
        // not to a thread. Releasing it before both had tried could let the second one win as
        // well.
        ASSERT_EQ(ComPort_MasterUnLock(port), 1);
    }
    a.join();
    b.join();
}

TEST_F(Locks, RacingExclusiveLockersAndReadersSeeWholeNames) {
    // The names differ in both letter and length, so a mixture, such as 40 b's followed by a's,
    // equals neither.
    const std::string names[2] = {std::string(80, 'a'), std::string(40, 'b')};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto locker = [&](int me) {
        while (!stop) {
            // Only the winner unlocks; a loser doing so would release the other thread's lock.
            if (ComPort_ExclusiveLock(port, names[me].c_str()) == 1) ComPort_ExclusiveUnLock(port);
        }
    };
    auto reader = [&] {
        char buffer[81];
        while (!stop) {
            // A free lock leaves the buffer unwritten, so its contents mean nothing in this pass.
            if (ComPort_QueryExclusiveLockName(port, buffer) != 1) continue;
            if (buffer != names[0] && buffer != names[1]) bad += 1;
        }
    };
    std::thread l0(locker, 0), l1(locker, 1), r(reader);
    std::this_thread::sleep_for(200ms);
    stop = true;
    l0.join();
    l1.join();
    r.join();
    EXPECT_EQ(bad, 0);
    // A locker that won unlocks before it looks at stop again, so after the joins nothing is held.
    EXPECT_EQ(ComPort_QueryExclusiveLock(port), 0);
}

// The object's lock order is checked where invariants are: a lock taken
// above one the thread holds, or the name lock with another, stops the
// program at once instead of deadlocking some day.
TEST(LockOrderDeathTest, ALockTakenAboveOneHeldStopsTheProgram) {
    if (!COMPORT_ASSERTS) GTEST_SKIP() << "built without invariant checks";
    // In this style the death statement runs in a newly started process that repeats the test up
    // to that point, so the parent never takes the locks inside EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ComPort* port = ComPortNew();
    ASSERT_NE(port, nullptr);
    ComPortData* d = comport::record(port);
    EXPECT_DEATH(
        {
            comport::QueueLock queue(d);
            comport::ConsumerLock consumer(d);
        },
        "taken only downwards");
    // The suspend lock also ranks above the consumer lock, so it cannot be added while the
    // consumer lock is held.
    EXPECT_DEATH(
        {
            comport::ConsumerLock consumer(d);
            comport::SuspendLock suspend(d);
        },
        "taken only downwards");
    // The name lock has no place in the order: it must be held alone.
    EXPECT_DEATH(
        {
            comport::ConsumerLock consumer(d);
            comport::NameLock name(d);
        },
        "taken only downwards");
    { // downwards, and a recursive lock taken again by its owner, are kept
        comport::OpenCloseLock open(d);
        comport::ConsumerLock consumer(d);
        // Open/close ranks above the consumer lock already held, yet this is allowed because the
        // thread owns it from two lines earlier.
        comport::OpenCloseLock again(d);
        comport::QueueLock queue(d);
    }
    { comport::NameLock name(d); }
    SOMObject_somFree(port);
}

} // namespace
