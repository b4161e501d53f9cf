// Calls a client is not to make: every one of the 57 methods before
// OS2COMInit and after OS2COMExit, with ordinary arguments and with zeros
// and null pointers; and null, over-long or out-of-range arguments on a
// running object where nothing in the contract checks them.
//
// Before OS2COMInit and after OS2COMExit no method reaches a device, makes
// a handle, waits or shows a notice; methods that only keep flags keep them.
// On a running object, a missing text or buffer is refused and an over-long
// name is refused without a byte written past its field.
#include "port_fixture.h"
#include "rx_fixture.h"
#include "timing.h"

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using porttest::Clock;
using porttest::PortTest;
using porttest::VirtualPort;

// ---- Every method, from the method table ----------------------------------

// The arguments of one pass over the table: "live" ones that would open,
// send to and configure COM4, or zeros and null pointers.
enum class Args { Live, Null };

char scratch[256]; // buffer arguments: larger than any a method may fill

template <typename T>
T argument(Args kind) {
    if constexpr (std::is_same_v<T, const char*>) {
        return kind == Args::Live ? "COM4 ^M^~" : nullptr;
    } else if constexpr (std::is_pointer_v<T>) {
        return kind == Args::Live ? static_cast<T>(scratch) : nullptr;
    } else {
        return static_cast<T>(kind == Args::Live ? 4 : 0);
    }
}

// Calls a dispatched method with arguments of the kind asked for; the
// result, or 0 for a method without one.
template <typename R, typename... A>
int32_t callWith(R (*method)(ComPort*, A...), ComPort* port, Args kind) {
    if constexpr (std::is_void_v<R>) {
        method(port, argument<A>(kind)...);
        return 0;
    } else {
        return static_cast<int32_t>(method(port, argument<A>(kind)...));
    }
}

struct Method {
    int slot;
    const char* name;
    int32_t (*call)(ComPort*, Args);
};

const Method kMethods[] = {
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    {slot, #name, [](ComPort* p, Args a) { return callWith(&ComPort_##name, p, a); }},
#include <comport_methods.h>
#undef COMPORT_METHOD
};
static_assert(std::size(kMethods) == 57, "one row per method of the table");

// What the methods return on an object that is not running, called in
// release order. Only the flag methods give anything but 0: the lock
// methods keep their flags, the flow-control setters store theirs, and
// EnableFIFOs gives 1. QuickHangup, which would make requests, gives 0. The averages
// depend on the clock and are only required to return.
std::map<std::string, std::optional<int32_t>> expectedResults(Args kind) {
    const bool live = kind == Args::Live;
    return {
        {"EnableFIFOs", 1},
        {"GetXONXOFF", live ? 1 : 0}, // after SetXONXOFF(4) or (0)
        {"GetRTSCTS", live ? 1 : 0},  // after SetRTSCTS(4) or (0)
        {"MasterLock", 1},
        {"ExclusiveLock", live ? 1 : 0}, // a null name is refused
        {"MasterUnLock", 1},
        {"ExclusiveUnLock", live ? 1 : 0},
        {"GetAvgRecvCPS", std::nullopt},
        {"GetAvgSendCPS", std::nullopt},
    };
}

class BadCalls : public PortTest {
  protected:
    // Every method but those named in `skip`, in release order: each
    // returns at once with its expected result, and nothing reaches COM4,
    // no handle is made or lost and no notice is shown.
    void callEveryMethod(Args kind, std::initializer_list<const char*> skip) {
        const auto expected = expectedResults(kind);
        const uint32_t handles = OsTestOpenHandleCount();
        const size_t noticesBefore = notices.count();
        const int32_t state = comport::load(data->lifeState);
        const double aWait = testsupport::plainSleepMs(250); // the waits a method can make
        com4.dev->clearLog();
        for (const Method& m : kMethods) {
            if (std::find_if(skip.begin(), skip.end(), [&](const char* s) {
                    return std::strcmp(s, m.name) == 0;
                }) != skip.end())
                continue;
            SCOPED_TRACE(std::string(m.name) + (kind == Args::Live ? " (live)" : " (null)"));
            int32_t result = 0;
            const double took = testsupport::msToRun([&] { result = m.call(port, kind); });
            EXPECT_LT(took, aWait / 2) << "returns at once";
            const auto e = expected.find(m.name);
            if (e == expected.end()) {
                EXPECT_EQ(result, 0);
            } else if (e->second) {
                EXPECT_EQ(result, *e->second);
            }
            EXPECT_TRUE(com4.dev->log().empty()) << "reached the device";
            EXPECT_EQ(OsTestOpenHandleCount(), handles);
            EXPECT_EQ(comport::load(data->lifeState), state);
        }
        EXPECT_EQ(notices.count(), noticesBefore);
        EXPECT_EQ(com4.dev->openCount(), 0);
        EXPECT_EQ(ComPort_IsOpen(port), 0);
        EXPECT_EQ(comport::load(data->sendTotal), 0) << "nothing was sent";
    }

    VirtualPort com4{"COM4"};
};

TEST_F(BadCalls, EveryMethodBeforeInitTouchesNothing) {
    for (Args kind : {Args::Live, Args::Null})
        callEveryMethod(kind, {"OS2COMInit"});
    EXPECT_EQ(comport::load(data->lifeState), kCreated);
    EXPECT_EQ(notices.count(), 0u);
    // OS2COMExit without OS2COMInit did nothing, so the object still starts.
    init();
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    EXPECT_EQ(ComPort_IsOpen(port), 4);
}

TEST_F(BadCalls, EveryMethodAfterExitTouchesNothing) {
    init();
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 4);
    ComPort_OS2COMExit(port);
    ASSERT_EQ(comport::load(data->lifeState), kEnded);
    for (Args kind : {Args::Live, Args::Null})
        callEveryMethod(kind, {"OS2COMInit"}); // which would start the object anew
    EXPECT_EQ(comport::load(data->lifeState), kEnded);
    EXPECT_EQ(notices.count(), 1u) << "the reader's one notice; a second exit shows nothing";
}

// ---- Null and over-long arguments on a running object -----------------------

class BadArguments : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        init();
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), 4);
        com4.dev->clearLog();
        com4.dev->takeWritten();
    }
    std::vector<uint8_t> written() { return com4.dev->takeWritten(); }

    VirtualPort com4{"COM4"};
};

TEST_F(BadArguments, MissingTextsAndBuffersAreRefused) {
    ComPort_SendString(port, nullptr, 0);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(comport::load(data->sendTotal), 0);

    ComPort_SendStringCR(port, nullptr, 0);
    EXPECT_EQ(written(), porttest::bytes({0x0D})) << "the text is refused, the CR still goes";

    // Nothing to write, but the length asked for counts, as for any failed write.
    ComPort_SendBytes(port, nullptr, 5);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(comport::load(data->sendTotal), 1 + 5);

    com4.dev->injectReceived("abc");
    ASSERT_TRUE(testsupport::waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 3; }, 2s));
    char buffer[8] = {};
    const double aWait = testsupport::plainSleepMs(250); // what GetBytes waits at a time
    const double took = testsupport::msToRun([&] {
        EXPECT_EQ(ComPort_GetBytes(port, nullptr, 5), 0);
        EXPECT_EQ(ComPort_GetBytes(port, buffer, -1), 0);
        EXPECT_EQ(ComPort_GetBytes(port, buffer, INT32_MIN), 0);
    });
    EXPECT_LT(took, aWait / 2);
    EXPECT_EQ(ComPort_BytesInOurBuffer(port), 3) << "refused calls take nothing";
    EXPECT_EQ(ComPort_GetBytes(port, buffer, 8), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST_F(BadArguments, SendByteSendsTheLowByteOfAnyValue) {
    for (int32_t value : {0x1234, -1, INT32_MIN, 0x7FFFFF0D})
        ComPort_SendByte(port, value);
    EXPECT_EQ(written(), porttest::bytes({0x34, 0xFF, 0x00, 0x0D}));
}

// The exclusive lock's name lives in an 81-byte field: 80 characters and
// the NUL. A longer name, or none, is refused and the field is left alone;
// the caller's buffer for the name gets exactly the name and its NUL.
TEST_F(BadArguments, LockNamesThatDoNotFitAreRefused) {
    constexpr char kCanary = '\x5A';
    struct Guarded {
        char before[32];
        char name[81];
        char after[32];
    };
    auto guarded = [&] {
        Guarded g;
        std::memset(&g, kCanary, sizeof g);
        return g;
    };
    auto intact = [&](const Guarded& g) {
        for (size_t i = 0; i < sizeof g.before; ++i)
            if (g.before[i] != kCanary || g.after[i] != kCanary) return false;
        return true;
    };

    const std::string longest(80, 'L');
    for (size_t length : {81u, 100u, 4096u}) {
        const std::string name(length, 'X');
        EXPECT_EQ(ComPort_ExclusiveLock(port, name.c_str()), 0) << length;
        EXPECT_EQ(ComPort_QueryExclusiveLock(port), 0);
        EXPECT_EQ(data->exclusiveLockName[0], '\0');
    }
    EXPECT_EQ(ComPort_ExclusiveLock(port, nullptr), 0);
    EXPECT_EQ(ComPort_QueryExclusiveLock(port), 0);

    Guarded g = guarded();
    EXPECT_EQ(ComPort_QueryExclusiveLockName(port, g.name), 0);
    EXPECT_TRUE(intact(g));
    EXPECT_EQ(g.name[0], kCanary) << "a free lock leaves the buffer untouched";

    ASSERT_EQ(ComPort_ExclusiveLock(port, longest.c_str()), 1);
    EXPECT_EQ(ComPort_ExclusiveLock(port, std::string(200, 'Y').c_str()), 0);
    EXPECT_EQ(ComPort_QueryExclusiveLockName(port, nullptr), 0) << "no buffer, no copy";
    g = guarded();
    EXPECT_EQ(ComPort_QueryExclusiveLockName(port, g.name), 1);
    EXPECT_TRUE(intact(g));
    EXPECT_EQ(std::string(g.name), longest);
    EXPECT_EQ(ComPort_MasterLock(port), 1) << "the field's neighbour is untouched";
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 3);
}

// Pipe names that are missing, do not fit the 81-byte device name, or
// climb out of the pipe directory open nothing. The serial port that was
// open is closed first, as for any other pipe that cannot be opened.
TEST_F(BadArguments, PipeNamesThatCannotBeOpenedLeaveThePortClosed) {
    testsupport::TempDir dir;
    rxtest::ScopedEnv pipeDir("COMPORT_PIPE_DIR", dir.path() + "/pipes");
    const std::string outside = dir.path() + "/escaped";
    testsupport::UnixSocketPeer escape(outside); // what ".." would reach

    struct Case {
        const char* what;
        std::optional<std::string> name;
        bool storedAsDeviceName;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"81 characters", "\\PIPE\\" + std::string(75, 'p'), false},
        {"4096 characters", "\\PIPE\\" + std::string(4090, 'p'), false},
        {"80 characters, no such pipe", "\\PIPE\\" + std::string(74, 'p'), true},
        {"climbing out", "\\PIPE\\..\\escaped", true},
        {"climbing out deeper", "\\PIPE\\a\\..\\..\\escaped", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), 4);
        ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, c.name ? c.name->c_str() : nullptr);
        EXPECT_EQ(ComPort_IsOpen(port), 0);
        EXPECT_EQ(ComPort_QueryCOMHandle(port), 0);
        EXPECT_EQ(com4.dev->openCount(), 0);
        EXPECT_LE(strnlen(data->deviceName, sizeof data->deviceName), 80u);
        EXPECT_EQ(std::string(data->deviceName), c.storedAsDeviceName ? *c.name : "COM4");
    }
    EXPECT_FALSE(escape.accept(100ms)) << "nothing outside the pipe directory was reached";

    // 81 bytes and no NUL: refused without a read past them (ASan sees one).
    auto unterminated = std::make_unique<char[]>(81);
    std::memset(unterminated.get(), 'p', 81);
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, unterminated.get());
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(std::string(data->deviceName), "COM4");
}

// Port numbers without a device, and numbers at the ends of the range:
// nothing opens, no saved packet changes, and the name fits its field.
TEST_F(BadArguments, PortNumbersWithoutADeviceOpenNothing) {
    ComPort_ClosePort(port);
    uint8_t savedDcb[11];
    std::memcpy(savedDcb, data->savedDcb, sizeof savedDcb);
    for (int32_t number : {-1, -4, INT32_MIN, 1000, INT32_MAX}) {
        SCOPED_TRACE(number);
        com4.dev->clearLog();
        ComPort_SetComPortInfo(port, number, 9600, 0, 8, 1, "");
        EXPECT_EQ(ComPort_IsOpen(port), 0);
        EXPECT_EQ(std::string(data->deviceName), "COM" + std::to_string(number));
        if (number <= 8) {
            EXPECT_EQ(ComPort_SaveCOMParameters(port, number), 1);
            EXPECT_EQ(ComPort_RestoreCOMParameters(port, number), 1);
        } else {
            EXPECT_EQ(ComPort_SaveCOMParameters(port, number), 0);
            EXPECT_EQ(ComPort_RestoreCOMParameters(port, number), 0);
        }
        EXPECT_EQ(porttest::shapeOf(com4.dev->log()), std::vector<std::string>{})
            << "COM" << number << " reached COM4";
    }
    EXPECT_EQ(std::memcmp(savedDcb, data->savedDcb, sizeof savedDcb), 0);
}

// Line settings the driver cannot take: the port stays open with what it
// had, and the calls after the refused one still run.
TEST_F(BadArguments, LineSettingsTheDriverRefusesKeepThePortOpen) {
    struct Case {
        uint32_t bitRate;
        int32_t dataBits;
    };
    for (const Case& c : {Case{0, 8}, Case{UINT32_MAX, 8}, Case{9600, 0x1234}, Case{9600, -1}}) {
        ComPort_SetComPortInfo(port, 4, c.bitRate, 0, c.dataBits, 1, "");
        EXPECT_EQ(ComPort_IsOpen(port), 4);
    }
    EXPECT_EQ(com4.dev->bitRate(), 9600u);
    EXPECT_EQ(com4.dev->lineControl().bDataBits, 8);
    // Two blocks per call, the open's own and BringRTSUp's: the rest of the
    // configuring followed every refused setting.
    EXPECT_EQ(porttest::ioctlsOf(porttest::requestsOf(*com4.dev), ASYNC_SETDCBINFO).size(), 8u);
}

} // namespace
