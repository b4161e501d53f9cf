// A COM number mapped to a Unix-domain socket is a serial port to the class
// (not port 9): it is polled with the byte count, which the socket answers.
#include "port_fixture.h"

namespace {

using namespace std::chrono_literals;
using porttest::PipePeer;
using porttest::PortTest;
using testsupport::waitUntil;

class MappedSocket : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        ASSERT_EQ(OsRegisterDevicePath("COM12", pipe.path.c_str()), NO_ERROR);
    }
    void TearDown() override {
        PortTest::TearDown();
        OsRegisterDevicePath("COM12", "");
    }
    PipePeer pipe{"com12"};
};

TEST_F(MappedSocket, ReceivesThroughTheByteCountAndSends) {
    init();
    ComPort_SetComPortInfo(port, 12, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 12);
    ASSERT_TRUE(pipe.peer.accept(2s));
    uint32_t kind = 0;
    ASSERT_EQ(OsQueryDeviceKind(static_cast<HFILE>(ComPort_QueryCOMHandle(port)), &kind), NO_ERROR);
    EXPECT_EQ(kind, static_cast<uint32_t>(OS_DEVICE_PIPE));

    // The client's own poll sees the bytes, and GetByte takes them in order.
    pipe.peer.write("HELLO");
    ASSERT_TRUE(waitUntil([&] { return ComPort_BufferSize(port) == 5; }, 3s));
    std::string got;
    for (int i = 0; i < 5; ++i)
        got += static_cast<char>(ComPort_GetByte(port));
    EXPECT_EQ(got, "HELLO");
    EXPECT_EQ(ComPort_BytesInOurBuffer(port), 0);

    // The reader thread alone brings the next ones.
    pipe.peer.write("WORLD!");
    ASSERT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 6; }, 3s));
    char buffer[16] = {};
    EXPECT_EQ(ComPort_GetBytes(port, buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "WORLD!");

    ComPort_SendString(port, "ATZ^M", 0);
    EXPECT_EQ(pipe.peer.read(4, 2s), (std::vector<uint8_t>{'A', 'T', 'Z', '\r'}));
    // Not port 9: no pipe rules, so the modem state is the device's (none).
    EXPECT_EQ(ComPort_ModemStatus(port), 0);
}

} // namespace
