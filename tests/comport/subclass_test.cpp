// A class derived from ComPort, built as a client builds one, sees the calls
// that the class makes through its method table: every byte the line-end
// and string methods send goes through its SendByte, and an open asks its
// BringRTSUp and EnableFIFOs. The calls the class makes directly (the open's
// RaiseDTR and SetOS2DCB) are not routed to it.
#include "port_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace porttest {
namespace {

struct Seen {
    std::vector<uint8_t> sentBytes;
    int bringRtsUp = 0;
    int enableFifos = 0;
    int raiseDtr = 0;
};

Seen& seen() {
    static Seen s;
    return s;
}

void recordSendByte(ComPort*, int32_t value) {
    seen().sentBytes.push_back(uint8_t(value));
}
int32_t countBringRTSUp(ComPort*) {
    return ++seen().bringRtsUp, 1;
}
int32_t countEnableFIFOs(ComPort*) {
    return ++seen().enableFifos, 1;
}
void countRaiseDTR(ComPort*) {
    ++seen().raiseDtr;
}

SOMClass* underConstruction = nullptr;

void constructWatchingPort(SOMClass* parent, SOMClass* metaclass) {
    SOMClass* cls = SOMClass_somNew(metaclass);
    underConstruction = cls;
    SOMClass_somInitClass(cls, "WatchingPort", parent, 0, 0, 1, 0);
    SOMClass_somOverrideSMethod(cls, somIdFromString("SendByte"), SOM_METHOD(&recordSendByte));
    SOMClass_somOverrideSMethod(cls, somIdFromString("BringRTSUp"), SOM_METHOD(&countBringRTSUp));
    SOMClass_somOverrideSMethod(cls, somIdFromString("EnableFIFOs"), SOM_METHOD(&countEnableFIFOs));
    SOMClass_somOverrideSMethod(cls, somIdFromString("RaiseDTR"), SOM_METHOD(&countRaiseDTR));
    SOMClass_somClassReady(cls);
}

SOMClass* watchingPortClass() {
    static SOMClass* cls = [] {
        SOMClass* parent = ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion);
        SOMClass* metaclass = reinterpret_cast<SOMObject*>(parent)->mtab->classObject;
        somConstructClass(&constructWatchingPort, parent, metaclass, &underConstruction);
        return underConstruction;
    }();
    return cls;
}

class Subclass : public ::testing::Test {
  protected:
    void SetUp() override {
        seen() = Seen{};
        SOMClass* cls = watchingPortClass();
        port = reinterpret_cast<ComPort*>(SOMClass_somNew(cls));
        ComPort_OS2COMInit(port);
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), 4);
    }
    void TearDown() override {
        ComPort_OS2COMExit(port);
        SOMObject_somFree(port);
    }

    NoticeCapture notices;
    VirtualPort com4{"COM4"};
    ComPort* port = nullptr;
};

TEST_F(Subclass, OpenAsksTheOverridesOfItsDispatchedCallsOnly) {
    EXPECT_EQ(seen().bringRtsUp, 1);
    EXPECT_EQ(seen().enableFifos, 1);
    EXPECT_EQ(seen().raiseDtr, 0) << "the open raises DTR by a direct call";
    EXPECT_TRUE(com4.dev->dtr());
}

TEST_F(Subclass, APipeOpenAsksNoneOfThem) {
    PipePeer pipe;
    seen() = Seen{};
    ComPort_SetComPortInfo(port, PIPE_PORT, 9600, 0, 8, 1, pipe.path.c_str());
    ASSERT_TRUE(pipe.peer.accept(2s));
    ASSERT_EQ(ComPort_IsOpen(port), PIPE_PORT);
    EXPECT_EQ(seen().bringRtsUp, 0) << "a pipe gets no configuring";
    EXPECT_EQ(seen().enableFifos, 0);
}

TEST_F(Subclass, EveryByteOfTheLineEndAndStringMethodsGoesThroughItsSendByte) {
    com4.dev->takeWritten();
    ComPort_SendCR(port);
    ComPort_SendLF(port);
    ComPort_SendCRLF(port);
    ComPort_SendString(port, "AT^m^^x^", 0);
    ComPort_SendStringCR(port, "Z", 0);
    const std::vector<uint8_t> expected = {0x0D, 0x0A, 0x0D, 0x0A, 'A', 'T',
                                           0x0D, 0x5E, 'x',  'Z',  0x0D};
    EXPECT_EQ(seen().sentBytes, expected);
    EXPECT_TRUE(com4.dev->takeWritten().empty()) << "the override wrote nothing, so nothing did";
    EXPECT_EQ(comport::load(comport::record(port)->sendTotal), 0)
        << "the class's own SendByte never ran";

    ComPort_SendBytes(port, "ok", 2); // not routed through SendByte
    EXPECT_EQ(com4.dev->takeWritten(), (std::vector<uint8_t>{'o', 'k'}));
}

} // namespace
} // namespace porttest
