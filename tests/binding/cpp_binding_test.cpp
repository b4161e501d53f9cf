// The C++ usage binding: member functions make the dispatched calls.
#include "test_port.h"

#include <comport.hpp>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace {

// Checked at compile time: a member whose result, parameters or order of parameters changes stops
// the build. The three cover mixed arguments, an output buffer and no arguments.
static_assert(
    std::is_same_v<decltype(&ComPort::SetComPortInfo),
                   void (ComPort::*)(int32_t, uint32_t, int32_t, int32_t, int32_t, const char*)>);
static_assert(
    std::is_same_v<decltype(&ComPort::QueryExclusiveLockName), int32_t (ComPort::*)(char*)>);
static_assert(std::is_same_v<decltype(&ComPort::OS2COMInit), void (ComPort::*)()>);

TEST(CppBinding, MembersCallTheMethods) {
    ComPort* port = ComPort::New();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->mtab->classObject, ComPort::Class());
    // The second request answers 0 because the lock is already held, even by the same caller; the
    // single unlock then succeeds.
    EXPECT_EQ(port->MasterLock(), 1);
    EXPECT_EQ(port->MasterLock(), 0);
    EXPECT_EQ(port->MasterUnLock(), 1);
    EXPECT_EQ(port->ExclusiveLock("c++"), 1);
    char name[81] = {};
    EXPECT_EQ(port->QueryExclusiveLockName(name), 1);
    EXPECT_EQ(std::string(name), "c++");
    // The member and the C binding's call must agree on the same object.
    EXPECT_EQ(port->QueryExclusiveLock(), ComPort_QueryExclusiveLock(port));
    EXPECT_NE(ComPort::ModuleHandle(), 0);
    port->somFree();
}

TEST(CppBinding, MembersHonourOverrides) {
    ComPort* port = bindingtest::newTestPort();
    EXPECT_EQ(port->IsOpen(), bindingtest::kTestPortIsOpen);
    // Cleared first, so the count of 1 below belongs to this call alone.
    bindingtest::lastSetInfo() = {};
    port->SetComPortInfo(9, 4800, 0, 8, 1, "member");
    EXPECT_EQ(bindingtest::lastSetInfo().calls, 1);
    EXPECT_EQ(bindingtest::lastSetInfo().pipeName, "member");
    port->somFree();
}

} // namespace
