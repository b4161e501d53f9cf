// The generated stubs and the three ways of reaching a method besides the
// dispatched call: the apply stub with an argument list, the redispatch stub
// with the method's own signature, and the runtime's dispatch by name. A
// subclass's override must be reached by every one of them.
#include "../../comport/comport_data.h"
#include "../som/som_capture.h"
#include "test_port.h"
#include "unix_socket_peer.h"

#include <comport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;
using bindingtest::kTestPortIsOpen;
using bindingtest::kTestPortMasterLock;
using bindingtest::lastSetInfo;
using somtest::SomCapture;

// Asks ComPort's own class, even when the stub is later used on a TestPort. A stub from here can
// reach an override only by looking at the object it is given. The lookup's result is not checked,
// so the name must be spelled as the class registers it.
somMethodInfo methodInfo(const char* name) {
    somMethodInfo info{};
    somGetMethodInfo(ComPortNewClass(1, 2), somIdFromString(name), &info);
    return info;
}

// Packs whatever follows self into a va_list and hands it to the stub, with null for the two
// parameters between. The compiler cannot check these arguments against the method, so each must
// have the type the stub will read: a wrong width or a missing one is undefined behaviour.
int32_t callApply(somMethodPtr stub, void* self, ...) {
    va_list ap;
    va_start(ap, self);
    int32_t result =
        reinterpret_cast<somApplyStub>(stub)(static_cast<SOMObject*>(self), nullptr, nullptr, ap);
    va_end(ap);
    return result;
}

template <typename Proc>
Proc as(somMethodPtr p) {
    return reinterpret_cast<Proc>(p);
}

// Calls by name, for methods that take nothing but the object: no arguments follow the descriptor.
// The "----" is the same descriptor text that the metaclass test below reads back from the
// method's info.
int32_t dispatchL(void* self, const char* name) {
    auto* obj = static_cast<SOMObject*>(self);
    return SOMObjectCClassData.somDispatchL(obj, somIdFromString(name), somIdFromString("----"));
}

// Gives each test a fresh pair: a plain ComPort, which runs the class's own code, and a TestPort,
// whose overrides answer instead. Neither is started with OS2COMInit here; a test that opens
// something must do that itself.
struct Stubs : ::testing::Test {
    void SetUp() override {
        plain = ComPortNew();
        derived = bindingtest::newTestPort();
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(derived, nullptr);
    }
    void TearDown() override {
        SOMObject_somFree(plain);
        SOMObject_somFree(derived);
    }
    ComPort* plain = nullptr;
    ComPort* derived = nullptr;
};

// ---- The apply stub -----------------------------------------------------------

TEST_F(Stubs, ApplyStubReturnsWhatTheDispatchedCallReturns) {
    somMethodInfo lock = methodInfo("MasterLock");
    somMethodInfo unlock = methodInfo("MasterUnLock");
    somMethodInfo query = methodInfo("QueryExclusiveLock");
    // The lock gives 1 when taken and 0 when already held, so the two kinds of call are
    // interleaved to show they share one state: the stub takes it (1), the dispatched call finds
    // it held (0), and so does the stub (0). Unlocking mirrors this with 1, then 0.
    EXPECT_EQ(callApply(lock.applyStub, plain), 1);
    EXPECT_EQ(ComPort_MasterLock(plain), 0);
    EXPECT_EQ(callApply(lock.applyStub, plain), 0);
    EXPECT_EQ(callApply(unlock.applyStub, plain), 1);
    EXPECT_EQ(ComPort_MasterUnLock(plain), 0);
    EXPECT_EQ(callApply(query.applyStub, plain), ComPort_QueryExclusiveLock(plain));
}

TEST_F(Stubs, ApplyStubReadsPointerArgumentsFromTheList) {
    somMethodInfo lock = methodInfo("ExclusiveLock");
    somMethodInfo name = methodInfo("QueryExclusiveLockName");
    EXPECT_EQ(callApply(lock.applyStub, plain, "through the list"), 1);
    EXPECT_EQ(ComPort_QueryExclusiveLock(plain), 1);
    char buffer[81] = "untouched";
    // The buffer starts with other text, so the comparison passes only if the stub handed on this
    // very pointer and the method wrote the name through it.
    EXPECT_EQ(callApply(name.applyStub, plain, buffer), 1);
    EXPECT_STREQ(buffer, "through the list");
}

TEST_F(Stubs, ApplyStubReadsEveryArgumentInOrder) {
    // The record is a static shared by all tests in the program, so it is emptied first; otherwise
    // calls could be above 1 from an earlier test.
    lastSetInfo() = {};
    somMethodInfo setInfo = methodInfo("SetComPortInfo");
    // The casts fix the width of each value in the variable list. The derived object is used
    // because its override only records what it gets and opens no port.
    EXPECT_EQ(callApply(setInfo.applyStub, derived, int32_t(9), uint32_t(57600), int32_t(2),
                        int32_t(7), int32_t(2), "\\PIPE\\ordered"),
              0)
        << "0 for a method without a result";
    EXPECT_EQ(lastSetInfo().calls, 1);
    EXPECT_EQ(lastSetInfo().port, 9);
    EXPECT_EQ(lastSetInfo().bitRate, 57600u);
    EXPECT_EQ(lastSetInfo().parity, 2);
    EXPECT_EQ(lastSetInfo().dataBits, 7);
    EXPECT_EQ(lastSetInfo().stopBits, 2);
    EXPECT_EQ(lastSetInfo().pipeName, "\\PIPE\\ordered");
}

// ---- Overrides, by every road --------------------------------------------------

TEST_F(Stubs, OverrideIsReachedByEveryKindOfCall) {
    SomCapture capture;
    somMethodInfo isOpen = methodInfo("IsOpen");
    somMethodInfo lock = methodInfo("MasterLock");

    EXPECT_EQ(ComPort_IsOpen(derived), kTestPortIsOpen) << "dispatched";
    EXPECT_EQ(callApply(isOpen.applyStub, derived), kTestPortIsOpen) << "apply stub";
    EXPECT_EQ(as<somTD_ComPort_IsOpen>(isOpen.redispatchStub)(derived), kTestPortIsOpen)
        << "redispatch stub";
    EXPECT_EQ(dispatchL(derived, "IsOpen"), kTestPortIsOpen) << "by name";

    // The class's own MasterLock gives 0 or 1, so 77 can come only from the override, whichever
    // road the call took.
    EXPECT_EQ(ComPort_MasterLock(derived), kTestPortMasterLock);
    EXPECT_EQ(callApply(lock.applyStub, derived), kTestPortMasterLock);
    EXPECT_EQ(as<somTD_ComPort_MasterLock>(lock.redispatchStub)(derived), kTestPortMasterLock);
    EXPECT_EQ(dispatchL(derived, "MasterLock"), kTestPortMasterLock);
    EXPECT_EQ(comport::record(derived)->masterLocked, 0) << "the class's own never ran";

    // An inherited method that is not overridden runs the class's own.
    EXPECT_EQ(ComPort_MasterUnLock(derived), 0);
    EXPECT_TRUE(capture.errors().empty()) << "a TestPort passes every ComPort check";
}

TEST_F(Stubs, WithoutOverrideEveryRoadReachesTheClassImplementation) {
    somMethodInfo lock = methodInfo("MasterLock");
    // The first road takes the lock and gives 1. The next three give 0 because they find that same
    // lock held, which shows that all four work on one object's flag.
    EXPECT_EQ(as<somTD_ComPort_MasterLock>(lock.redispatchStub)(plain), 1);
    EXPECT_EQ(ComPort_MasterLock(plain), 0);
    EXPECT_EQ(callApply(lock.applyStub, plain), 0);
    EXPECT_EQ(dispatchL(plain, "MasterLock"), 0);
    EXPECT_EQ(comport::record(plain)->masterLocked, 1);
}

TEST_F(Stubs, RedispatchStubPassesTheArgumentsUnchanged) {
    lastSetInfo() = {};
    somMethodInfo setInfo = methodInfo("SetComPortInfo");
    // Cast to the method's own type, the stub is called with a full prototype, so plain literals
    // are converted by the compiler and need no casts as in callApply.
    as<somTD_ComPort_SetComPortInfo>(setInfo.redispatchStub)(derived, 3, 115200, 1, 8, 1,
                                                             "redispatched");
    EXPECT_EQ(lastSetInfo().calls, 1);
    EXPECT_EQ(lastSetInfo().port, 3);
    EXPECT_EQ(lastSetInfo().bitRate, 115200u);
    EXPECT_EQ(lastSetInfo().parity, 1);
    EXPECT_EQ(lastSetInfo().dataBits, 8);
    EXPECT_EQ(lastSetInfo().stopBits, 1);
    EXPECT_EQ(lastSetInfo().pipeName, "redispatched");

    somMethodInfo nameOf = methodInfo("QueryExclusiveLockName");
    char buffer[81] = "kept";
    // No one holds the lock, so the method gives 0 and must leave the buffer as it was.
    EXPECT_EQ(as<somTD_ComPort_QueryExclusiveLockName>(nameOf.redispatchStub)(plain, buffer), 0);
    EXPECT_STREQ(buffer, "kept");
}

// ---- Slot 3 ------------------------------------------------------------------------

TEST_F(Stubs, SlotThreeWithSixArgumentsReachesSetComPortInfo) {
    lastSetInfo() = {};
    // Reads the class data as a row of tokens and picks one by position, not by member name. The
    // test therefore pins the layout: an entry added or moved ahead of index 3 would make words[3]
    // a different method's token.
    auto* words = reinterpret_cast<somMToken*>(&ComPortClassData);
    auto setInfo = as<somTD_ComPort_SetComPortInfo>(
        somResolve(reinterpret_cast<SOMObject*>(derived), words[3]));
    setInfo(derived, 9, 9600, 0, 8, 1, "slot three");
    EXPECT_EQ(lastSetInfo().calls, 1);
    EXPECT_EQ(lastSetInfo().port, 9);
    EXPECT_EQ(lastSetInfo().bitRate, 9600u);
    EXPECT_EQ(lastSetInfo().pipeName, "slot three");
}

TEST_F(Stubs, SlotThreeOpensAPipeOnAPlainObject) {
    testsupport::TempDir dir;
    // The peer must exist before SetComPortInfo runs, since that call connects to its path.
    testsupport::UnixSocketPeer peer(dir.path() + "/slot3");
    // A port opens only on a started object, so this comes before the call through the slot.
    ComPort_OS2COMInit(plain);
    auto* words = reinterpret_cast<somMToken*>(&ComPortClassData);
    auto setInfo =
        as<somTD_ComPort_SetComPortInfo>(somResolve(reinterpret_cast<SOMObject*>(plain), words[3]));
    setInfo(plain, PIPE_PORT, 9600, 0, 8, 1, peer.path().c_str());
    EXPECT_TRUE(peer.accept(2s));

    ComPortData* d = comport::record(plain);
    EXPECT_EQ(comport::load(d->isPipe), 1);
    EXPECT_EQ(comport::load(d->portNumber), PIPE_PORT);
    EXPECT_STREQ(d->deviceName, peer.path().c_str());
    EXPECT_EQ(ComPort_IsOpen(plain), PIPE_PORT);
    ComPort_ClosePort(plain);
    ComPort_OS2COMExit(plain);
}

// ---- The metaclass method's stubs ---------------------------------------------------

TEST(MetaclassStubs, ApplyAndRedispatchAnswerLikeTheDispatchedCall) {
    // The receiver here is the class object itself, not an instance, so the method is looked up in
    // the metaclass M_ComPort.
    SOMClass* cls = ComPortNewClass(1, 2);
    somMethodInfo info{};
    ASSERT_EQ(
        somGetMethodInfo(M_ComPortNewClass(1, 2), somIdFromString("clsQueryModuleHandle"), &info),
        1);
    EXPECT_STREQ(somStringFromId(info.descriptor), "----");
    EXPECT_EQ(info.token, M_ComPortClassData.clsQueryModuleHandle);
    int32_t handle = M_ComPort_clsQueryModuleHandle(cls);
    // Rules out 0 first; otherwise the comparisons below could agree on a handle that was never
    // found.
    EXPECT_NE(handle, 0);
    EXPECT_EQ(callApply(info.applyStub, cls), handle);
    EXPECT_EQ(as<somTD_M_ComPort_clsQueryModuleHandle>(info.redispatchStub)(cls), handle);
    EXPECT_EQ(SOMObjectCClassData.somDispatchL(cls, somIdFromString("clsQueryModuleHandle"),
                                               info.descriptor),
              handle);
}

} // namespace
