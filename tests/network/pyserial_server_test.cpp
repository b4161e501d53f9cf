// The class against a second, independent RFC 2217 server: pyserial's
// PortManager over loop://, where written bytes come back, CTS follows RTS
// and DSR follows DTR.
#include "port_server.h"

#include <comport.h>
#include <comport_os.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class PyserialLoop : public testing::Test {
  protected:
    void SetUp() override {
        OsRegisterDevicePath("COM2", server_.url().c_str());
        ComPort_OS2COMInit(port_);
    }
    void TearDown() override {
        ComPort_OS2COMExit(port_);
        SOMObject_somFree(port_);
    }
    uint32_t request(uint32_t function, uint8_t* data, uint32_t length) {
        return DosDevIOCtl(static_cast<HFILE>(ComPort_QueryCOMHandle(port_)), IOCTL_ASYNC, function,
                           nullptr, 0, nullptr, data, length, &length);
    }
    // Waits (bounded) until the modem inputs match want under mask.
    uint32_t modemLinesSettle(uint32_t mask, uint32_t want) {
        uint32_t lines = 0;
        for (auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
            lines = static_cast<uint32_t>(ComPort_ModemStatus(port_));
            if ((lines & mask) == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines & mask;
    }

    testsupport::PyserialServer server_{TEST_SOURCE_DIR "/network/rfc2217_loop_server.py"};
    ComPort* port_ = ComPortNew();
};

TEST_F(PyserialLoop, LineSettingsAreWhatTheServerReports) {
    ComPort_SetComPortInfo(port_, 2, 19200, 1, 7, 2, ""); // even parity, 7 bits, 2 stop bits
    ASSERT_EQ(ComPort_IsOpen(port_), 2);
    uint8_t line[4] = {};
    ASSERT_EQ(request(ASYNC_GETLINECTRL, line, sizeof line), NO_ERROR);
    EXPECT_EQ(line[0], 7);
    EXPECT_EQ(line[1], PARITY_EVEN);
    EXPECT_EQ(line[2], STOPBITS_2);
    uint8_t rate[15] = {};
    ASSERT_EQ(request(ASYNC_EXTGETBAUDRATE, rate, sizeof rate), NO_ERROR);
    EXPECT_EQ(rate[0] | rate[1] << 8 | rate[2] << 16, 19200);
}

TEST_F(PyserialLoop, ModemLinesFollowDtrAndRtsAsNotified) {
    ComPort_SetComPortInfo(port_, 2, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port_), 2);
    // The open raised DTR and RTS; on loop:// DSR and CTS follow them, so
    // BringRTSUp saw CTS and kept hardware flow control.
    EXPECT_EQ(modemLinesSettle(DSR_ON | CTS_ON, DSR_ON | CTS_ON), DSR_ON | CTS_ON);
    EXPECT_EQ(ComPort_GetRTSCTS(port_), 1);
    ComPort_LowerDTR(port_);
    EXPECT_EQ(modemLinesSettle(DSR_ON, 0), 0u);
    ComPort_RaiseDTR(port_);
    EXPECT_EQ(modemLinesSettle(DSR_ON, DSR_ON), uint32_t{DSR_ON});
    // The notifications and answers that came meanwhile are no data.
    EXPECT_EQ(ComPort_BufferSize(port_), 0);
}

TEST_F(PyserialLoop, BytesComeBackWithIacUndoubled) {
    ComPort_SetComPortInfo(port_, 2, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port_), 2);
    const uint8_t sent[] = {'a', 0xFF, 0xFF, 0, 0xFA, 0xF0, 'z', 0xFF};
    ComPort_SendBytes(port_, sent, sizeof sent);
    std::string got;
    for (auto end = Clock::now() + std::chrono::seconds(5);
         got.size() < sizeof sent && Clock::now() < end;) {
        if (ComPort_BufferSize(port_) > 0)
            got += static_cast<char>(ComPort_GetByte(port_));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(sent), sizeof sent));
}

} // namespace
