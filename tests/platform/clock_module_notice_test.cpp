// The millisecond counter, module handles and notices.
#include "os_services.h"
#include "timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises three services: the counter is read by msCount and shifted by OsTestAdvanceClock,
// modules are looked up by file name, stem and path, and a message box goes to a hook or to
// standard error. Elapsed time is taken as a difference of unsigned readings, which stays right
// across the wrap. A clock shift or a hook lasts beyond the call that sets it, so the order of
// steps matters.
uint32_t msCount() {
    uint32_t v = 0;
    EXPECT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &v, sizeof v), NO_ERROR);
    return v;
}

// The two counter readings lie inside the monotonic clock's timing of them,
// so the counter can run neither slow nor fast, however busy the machine.
TEST(Clock, CounterFollowsRealTime) {
    uint32_t elapsed = 0;
    const double outer = testsupport::msToRun([&] {
        uint32_t a = msCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        elapsed = msCount() - a;
    });
    EXPECT_GE(elapsed, 49u); // whole milliseconds: one may be lost to rounding
    EXPECT_LE(elapsed, outer + 1);
}

TEST(Clock, AdvanceMovesTheCounterAndItWrapsAt32Bits) {
    uint32_t a = msCount();
    OsTestAdvanceClock(1000);
    uint32_t b = msCount();
    EXPECT_GE(b - a, 1000u);
    EXPECT_LT(b - a, 1000u + 5000u);

    // Just below the wrap, then over it: differences in 32-bit arithmetic hold.
    OsTestAdvanceClock(static_cast<int64_t>(0xFFFFFFFFu - b) - 10);
    // The shift puts the counter at about 0xFFFFFFF5, ten short of the top; the next 20 ms take it
    // past zero to about 9, and 9 - 0xFFFFFFF5 is again 20 in unsigned arithmetic.
    uint32_t nearTop = msCount();
    EXPECT_GE(nearTop, 0xFFFFFFFFu - 5010u);
    OsTestAdvanceClock(20);
    uint32_t wrapped = msCount();
    EXPECT_LT(wrapped, nearTop); // it went round
    EXPECT_GE(wrapped - nearTop, 20u);
    EXPECT_LT(wrapped - nearTop, 5020u);

    // Half the range: a signed 32-bit difference turns negative there.
    uint32_t c = msCount();
    // The shift is built in 64 bits because 2^31 does not fit a signed 32-bit integer; the
    // difference of 0x80000000 then reads as -2147483648.
    OsTestAdvanceClock(int64_t{1} << 31);
    EXPECT_LT(static_cast<int32_t>(msCount() - c), 0);
    OsTestAdvanceClock(-(int64_t{1} << 31)); // and back
    EXPECT_LT(msCount() - c, 5000u);
}

TEST(Clock, WrongIndexOrBufferIsRefused) {
    uint32_t v = 0;
    uint16_t small = 0;
    EXPECT_EQ(DosQuerySysInfo(1, 1, &v, sizeof v), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT + 1, &v, sizeof v),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &small, sizeof small),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, nullptr, 4), ERROR_INVALID_PARAMETER);
}

TEST(Modules, LoadedLibraryIsFoundByPathOrNameWithAStableHandle) {
    HMODULE byName = 0, byStem = 0, again = 0;
    ASSERT_EQ(DosQueryModuleHandle("libosservices.so", &byName), NO_ERROR);
    EXPECT_NE(byName, 0u);
    EXPECT_EQ(DosQueryModuleHandle("OSSERVICES", &byStem), NO_ERROR);
    EXPECT_EQ(DosQueryModuleHandle("libosservices.so", &again), NO_ERROR);
    EXPECT_EQ(byStem, byName);
    EXPECT_EQ(again, byName);
    Dl_info info{};
    // dladdr yields the path under which the loader has the library holding DosOpen, so no build
    // directory is written here.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&DosOpen), &info), 0);
    HMODULE byPath = 0;
    ASSERT_EQ(DosQueryModuleHandle(info.dli_fname, &byPath), NO_ERROR);
    EXPECT_EQ(byPath, byName);

    HMODULE libc = 0;
    ASSERT_EQ(DosQueryModuleHandle("libc.so.6", &libc), NO_ERROR);
    EXPECT_NE(libc, byName);

    // A nonzero start value lets the check below prove that a failed lookup writes 0.
    HMODULE none = 77;
    EXPECT_EQ(DosQueryModuleHandle("libno-such-thing.so", &none), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(none, 0u);
    // The file name alone would match, so this shows that the directory counts too.
    EXPECT_EQ(DosQueryModuleHandle("/nowhere/libosservices.so", &none), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(DosQueryModuleHandle("x", nullptr), ERROR_INVALID_PARAMETER);
}

struct Captured {
    std::vector<std::string> lines;
};

// The context must be a live Captured; 42 is an answer that can be recognised when WinMessageBox
// hands it back.
uint32_t capture(const char* title, const char* text, void* context) {
    static_cast<Captured*>(context)->lines.push_back(std::string(title) + ": " + text);
    return 42;
}

TEST(Notices, HookTakesTheNoticeElseItGoesToStandardError) {
    Captured got;
    OsSetNoticeHook(capture, &got);
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Doing it", "Some Title", 0, MB_OK), 42u);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0], "Some Title: Doing it");

    // Without a hook the box must answer MBID_OK by itself, and got must stay at one line.
    OsSetNoticeHook(nullptr, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Text here", "Title", 0, MB_OK),
              static_cast<uint32_t>(MBID_OK));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Title: Text here\n");
    EXPECT_EQ(got.lines.size(), 1u);
}

} // namespace
