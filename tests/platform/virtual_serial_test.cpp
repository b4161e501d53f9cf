// The in-process virtual serial device, driven through the services layer.
#include "os_services.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using os::DeviceLogEntry;
using os::VirtualSerialDevice;
using Bytes = std::vector<uint8_t>;

// Runs each test against its own in-process serial device, registered as COM5 and opened through
// the Dos calls, so requests take the path a program's would. The shared pointer is the other side
// of the line: tests use it to inject input, force errors and inspect state or the request log,
// then compare that with what came back through the handle. SetUp's open is already in the log and
// in the open count when a test body starts.
class VirtualDevice : public testing::Test {
  protected:
    void SetUp() override {
        dev = std::make_shared<VirtualSerialDevice>();
        // The name must be registered before DosOpen can find it; the lower-case "com5" below also
        // checks that the lookup ignores case.
        ASSERT_EQ(os::registerVirtualDevice("COM5", dev), NO_ERROR);
        uint32_t action = 0;
        ASSERT_EQ(DosOpen("com5", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
                  NO_ERROR);
    }
    void TearDown() override {
        // A test that closes the handle itself sets h to 0, so it is not closed twice here.
        if (h) DosClose(h);
        os::registerVirtualDevice("COM5", nullptr);
    }
    // Empty vectors go down as null pointers with length 0. The data packet is taken by reference
    // so that a caller can see both what the device wrote and what it left alone.
    APIRET ioctl(uint32_t fn, Bytes param, Bytes& data, uint32_t category = IOCTL_ASYNC) {
        return DosDevIOCtl(h, category, fn, param.empty() ? nullptr : param.data(),
                           static_cast<uint32_t>(param.size()), nullptr,
                           data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()),
                           nullptr);
    }
    APIRET set(uint32_t fn, Bytes param) {
        Bytes none;
        return ioctl(fn, std::move(param), none);
    }
    Bytes get(uint32_t fn, size_t size, uint32_t category = IOCTL_ASYNC) {
        // The 0xEE filler makes a byte the device failed to write show up in the caller's
        // comparison.
        Bytes data(size, 0xEE);
        EXPECT_EQ(ioctl(fn, {}, data, category), NO_ERROR) << "function " << fn;
        return data;
    }

    std::shared_ptr<VirtualSerialDevice> dev;
    HFILE h = 0;
};

TEST_F(VirtualDevice, LogHoldsEveryRequestWithItsExactBytes) {
    // Eleven bytes, low byte first: two 16-bit timeouts (0x0064 = 100), three flag bytes, two
    // replacement characters, then XON 0x11 and XOFF 0x13.
    const Bytes dcb = {0x64, 0x00, 0x64, 0x00, 0x09, 0x83, 0x05, 0x00, 0x00, 0x11, 0x13};
    const Bytes line = {7, PARITY_EVEN, STOPBITS_2, 3};
    const Bytes rate = {0x80, 0x25, 0x00, 0x00, 0x00}; // 9600
    ASSERT_EQ(set(ASYNC_SETDCBINFO, dcb), NO_ERROR);
    ASSERT_EQ(set(ASYNC_SETLINECTRL, line), NO_ERROR);
    ASSERT_EQ(set(ASYNC_SETLINECTRL, {8, PARITY_NONE, STOPBITS_1}), NO_ERROR); // 3 bytes
    ASSERT_EQ(set(ASYNC_EXTSETBAUDRATE, rate), NO_ERROR);
    uint32_t done = 0;
    ASSERT_EQ(DosWrite(h, "AT\r", 3, &done), NO_ERROR);
    // Closing before the log is read puts the Close entry in it: one open, four IOCtls, one write
    // and one close make seven.
    ASSERT_EQ(DosClose(h), NO_ERROR);
    h = 0;

    auto log = dev->log();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].kind, DeviceLogEntry::Kind::Open);
    EXPECT_EQ(log[1].kind, DeviceLogEntry::Kind::IoCtl);
    EXPECT_EQ(log[1].category, static_cast<uint32_t>(IOCTL_ASYNC));
    EXPECT_EQ(log[1].function, static_cast<uint32_t>(ASYNC_SETDCBINFO));
    EXPECT_EQ(log[1].param, dcb);
    EXPECT_EQ(log[1].paramLength, 11u);
    EXPECT_EQ(log[1].dataLength, 0u);
    EXPECT_EQ(log[2].param, line);
    // The log keeps the short packet as sent, three bytes, not padded to the four-byte form.
    EXPECT_EQ(log[3].param, (Bytes{8, 0, 0}));
    EXPECT_EQ(log[3].paramLength, 3u);
    EXPECT_EQ(log[4].param, rate);
    EXPECT_EQ(log[5].kind, DeviceLogEntry::Kind::Write);
    EXPECT_EQ(log[5].data, (Bytes{'A', 'T', '\r'}));
    EXPECT_EQ(log[5].dataLength, 3u);
    EXPECT_EQ(log[6].kind, DeviceLogEntry::Kind::Close);
    EXPECT_EQ(dev->takeWritten(), (Bytes{'A', 'T', '\r'}));
    // Taking the written bytes also empties the store, so a second call finds nothing.
    EXPECT_TRUE(dev->takeWritten().empty());
}

TEST_F(VirtualDevice, GetsReturnWhatTheSetsStored) {
    const Bytes dcb = {0x10, 0x27, 0x05, 0x00, 0x01, 0x40, 0x05, 0x3F, 0x00, 0x21, 0x23};
    ASSERT_EQ(set(ASYNC_SETDCBINFO, dcb), NO_ERROR);
    EXPECT_EQ(get(ASYNC_GETDCBINFO, 11), dcb);
    ASSERT_EQ(set(ASYNC_SETLINECTRL, {5, PARITY_MARK, STOPBITS_1_5, 0}), NO_ERROR);
    EXPECT_EQ(get(ASYNC_GETLINECTRL, 4), (Bytes{5, PARITY_MARK, STOPBITS_1_5, 0}));
    ASSERT_EQ(set(ASYNC_EXTSETBAUDRATE, {0x90, 0xD0, 0x03, 0x00, 0x00}), NO_ERROR); // 250000
    EXPECT_EQ(dev->bitRate(), 250000u);
    // Three groups of a 32-bit rate and a fraction byte: current 250000, minimum 50, maximum
    // 0x003D0900 = 4000000.
    EXPECT_EQ(get(ASYNC_EXTGETBAUDRATE, 15),
              (Bytes{0x90, 0xD0, 0x03, 0, 0, 50, 0, 0, 0, 0, 0x00, 0x09, 0x3D, 0x00, 0}));
    DCBINFO kept = dev->dcb();
    // Bytes 0x10, 0x27 read low byte first give 0x2710 = 10000.
    EXPECT_EQ(kept.usWriteTimeout, 10000);
    EXPECT_EQ(kept.bXONChar, 0x21);
}

TEST_F(VirtualDevice, BadRequestsAreRefusedAndTouchNothing) {
    Bytes before = get(ASYNC_GETDCBINFO, 11);
    // One byte short of a full DCB.
    EXPECT_EQ(set(ASYNC_SETDCBINFO, Bytes(10, 0)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(set(ASYNC_SETLINECTRL, {9, 0, 0, 0}), ERROR_INVALID_PARAMETER);
    // One and a half stop bits are refused with 8 data bits, though the same setting is accepted
    // with 5.
    EXPECT_EQ(set(ASYNC_SETLINECTRL, {8, 0, STOPBITS_1_5, 0}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(set(ASYNC_EXTSETBAUDRATE, {0, 0, 0, 0, 0}), ERROR_INVALID_PARAMETER);
    // The first byte is the mask of lines to raise, the second the mask of lines to keep; this
    // pair asks for DTR on and off at once.
    EXPECT_EQ(set(ASYNC_SETMODEMCTRL, {DTR_ON, DTR_OFF}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(get(ASYNC_GETDCBINFO, 11), before);
    EXPECT_EQ(dev->lineControl().bDataBits, 8);

    // The count needs four bytes, so three are refused and the filler must survive.
    Bytes data(3, 0xAB);
    EXPECT_EQ(ioctl(ASYNC_GETINQUECOUNT, {}, data), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(data, Bytes(3, 0xAB));
    EXPECT_EQ(
        DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr, nullptr, 4, nullptr),
        ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(0x99, {}, data), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ioctl(1, {}, data, 7), ERROR_NOT_SUPPORTED);
    // Refused requests are logged too, with their result.
    EXPECT_EQ(dev->log().back().result, ERROR_NOT_SUPPORTED);
}

TEST_F(VirtualDevice, ReceiveQueueCountsShortReadsAndFlush) {
    dev->injectReceived("hello world");
    // Two 16-bit values: 11 bytes queued, then the queue size, 0x1000 = 4096.
    EXPECT_EQ(get(ASYNC_GETINQUECOUNT, 4), (Bytes{11, 0, 0x00, 0x10}));
    dev->limitReads(4);
    char buf[16] = {};
    uint32_t done = 0;
    ASSERT_EQ(DosRead(h, buf, 11, &done), NO_ERROR);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buf, done), "hell");
    // For a read, data holds the bytes delivered while dataLength holds the number asked for, here
    // 4 against 11.
    EXPECT_EQ(dev->log().back().data, (Bytes{'h', 'e', 'l', 'l'}));
    EXPECT_EQ(dev->log().back().dataLength, 11u);
    EXPECT_EQ(dev->receiveQueueCount(), 7u);
    EXPECT_EQ(get(DEV_FLUSHINPUT, 1, IOCTL_GENERAL), Bytes{0});
    EXPECT_EQ(dev->receiveQueueCount(), 0u);
    ASSERT_EQ(DosRead(h, buf, 11, &done), NO_ERROR); // nothing queued: returns at once
    EXPECT_EQ(done, 0u);
}

TEST_F(VirtualDevice, FailedRequestsAnswerTheErrorWithoutActing) {
    dev->failRequest(IOCTL_ASYNC, ASYNC_GETMODEMINPUT, ERROR_GEN_FAILURE);
    dev->setModemInputs(CTS_ON | DCD_ON);
    Bytes data{0x5A};
    EXPECT_EQ(ioctl(ASYNC_GETMODEMINPUT, {}, data), ERROR_GEN_FAILURE);
    EXPECT_EQ(data, Bytes{0x5A});
    // NO_ERROR removes the forced failure; the inputs set meanwhile were kept.
    dev->failRequest(IOCTL_ASYNC, ASYNC_GETMODEMINPUT, NO_ERROR);
    EXPECT_EQ(get(ASYNC_GETMODEMINPUT, 1), Bytes{CTS_ON | DCD_ON});

    dev->failAll(ERROR_GEN_FAILURE);
    EXPECT_EQ(set(ASYNC_SETLINECTRL, {7, 1, 0, 0}), ERROR_GEN_FAILURE);
    EXPECT_EQ(dev->lineControl().bDataBits, 8);
    // Starts at 9 so that the failed write is seen to reset it to 0.
    uint32_t done = 9;
    EXPECT_EQ(DosWrite(h, "x", 1, &done), ERROR_GEN_FAILURE);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(dev->takeWritten().empty());
    dev->failAll(NO_ERROR);

    dev->failOpen(ERROR_ACCESS_DENIED);
    HFILE second = 0;
    uint32_t action = 0;
    EXPECT_EQ(DosOpen("COM5", &second, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE, nullptr),
              ERROR_ACCESS_DENIED);
    // The refused open is not counted; the one left is SetUp's.
    EXPECT_EQ(dev->openCount(), 1);
}

TEST_F(VirtualDevice, ModemLinesBreakAndXoffState) {
    EXPECT_TRUE(dev->dtr()); // opening raised DTR and RTS
    EXPECT_TRUE(dev->rts());
    Bytes err{0xFF, 0xFF};
    // Raises nothing and clears only DTR, so RTS stays up.
    ASSERT_EQ(ioctl(ASYNC_SETMODEMCTRL, {0x00, DTR_OFF}, err), NO_ERROR);
    EXPECT_EQ(err, (Bytes{0, 0}));
    EXPECT_FALSE(dev->dtr());
    EXPECT_TRUE(dev->rts());
    ASSERT_EQ(ioctl(ASYNC_SETMODEMCTRL, {DTR_ON, 0xFF}, err), NO_ERROR);
    EXPECT_TRUE(dev->dtr());

    ASSERT_EQ(ioctl(ASYNC_SETBREAKON, {}, err), NO_ERROR);
    EXPECT_TRUE(dev->breakOn());
    EXPECT_EQ(get(ASYNC_GETLINECTRL, 4)[3], 1);
    ASSERT_EQ(ioctl(ASYNC_SETBREAKOFF, {}, err), NO_ERROR);
    EXPECT_FALSE(dev->breakOn());

    dev->setXoffHeld(true);
    EXPECT_EQ(get(ASYNC_GETCOMMSTATUS, 1), Bytes{TX_WAITING_FOR_XON});
    uint32_t done = 0;
    EXPECT_EQ(DosWrite(h, "z", 1, &done), NO_ERROR); // the device does not hold writes itself
    // Ends the held state, so the status byte falls back to 0.
    ASSERT_EQ(set(ASYNC_STARTTRANSMIT, {}), NO_ERROR);
    EXPECT_EQ(get(ASYNC_GETCOMMSTATUS, 1), Bytes{0});

    ASSERT_EQ(DosClose(h), NO_ERROR);
    h = 0;
    EXPECT_FALSE(dev->dtr()); // the last close drops them
    EXPECT_EQ(dev->openCount(), 0);
}

TEST_F(VirtualDevice, CallbacksRunOutsideTheLockAndMayUseTheDevice) {
    std::vector<std::pair<bool, bool>> lines;
    dev->onModemControl = [&](VirtualSerialDevice& d, bool dtr, bool rts) {
        lines.emplace_back(dtr, rts);
        // Calls back into the device from inside its own request, which could hang if the callback
        // ran with the device's lock held.
        d.setModemInputs(dtr ? DCD_ON : 0); // a modem that follows DTR
    };
    dev->onWrite = [](VirtualSerialDevice& d, const Bytes& written) {
        if (!written.empty() && written.back() == '\r') d.injectReceived("OK\r\n");
    };
    Bytes err(2);
    ASSERT_EQ(ioctl(ASYNC_SETMODEMCTRL, {0, DTR_OFF}, err), NO_ERROR);
    EXPECT_EQ(get(ASYNC_GETMODEMINPUT, 1), Bytes{0});
    ASSERT_EQ(ioctl(ASYNC_SETMODEMCTRL, {DTR_ON, 0xFF}, err), NO_ERROR);
    EXPECT_EQ(get(ASYNC_GETMODEMINPUT, 1), Bytes{DCD_ON});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(false, true));

    uint32_t done = 0;
    ASSERT_EQ(DosWrite(h, "ATZ\r", 4, &done), NO_ERROR);
    // The four bytes of "OK\r\n" are queued by the time DosWrite returns, since onWrite runs
    // within the call.
    EXPECT_EQ(dev->receiveQueueCount(), 4u);

    // The DCB's DTR and RTS control bits reach the lines too.
    ASSERT_EQ(set(ASYNC_SETDCBINFO, {0, 0, 0, 0, 0x00, 0x00, 0x05, 0, 0, 0x11, 0x13}), NO_ERROR);
    EXPECT_FALSE(dev->dtr());
    EXPECT_FALSE(dev->rts());
}

TEST_F(VirtualDevice, ReaderThreadAndInjectorShareItSafely) {
    constexpr int kChunks = 500;
    std::atomic<bool> done{false};
    size_t received = 0;
    std::thread reader([&] {
        uint8_t buf[64];
        // The flag is tested before the queue: once it reads true every chunk has been injected,
        // so an empty queue then really is the end. The other order could miss a last chunk.
        while (!done.load() || dev->receiveQueueCount() > 0) {
            Bytes count(4);
            if (ioctl(ASYNC_GETINQUECOUNT, {}, count) != NO_ERROR) break;
            uint32_t n = uint32_t{count[0]} | uint32_t{count[1]} << 8, got = 0;
            if (n == 0) {
                DosSleep(0);
                continue;
            }
            // Asks for no more than is queued or fits the buffer; this thread is the sole reader,
            // so the count cannot shrink in between.
            DosRead(h, buf, std::min<uint32_t>(n, sizeof buf), &got);
            received += got;
        }
    });
    for (int i = 0; i < kChunks; ++i)
        dev->injectReceived("0123456789");
    done.store(true);
    // The total is a plain variable, so it may be read only after the join. 500 chunks of 10 bytes
    // must give 5000.
    reader.join();
    EXPECT_EQ(received, kChunks * 10u);
}

} // namespace
