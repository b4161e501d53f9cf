// An in-process simulated serial port: a test and demo instrument.
//
// Registered under a device name, it is opened with DosOpen like any device
// and answers DosRead, DosWrite and DosDevIOCtl as a driver would: it keeps
// the device control block, line control and bit rate it was given and
// returns them on a get, and holds a receive queue. Its controller side
// (the public member functions) lets a test inject received bytes, read what
// was written, set the modem inputs, see DTR/RTS and break, hold
// transmission as if an XOFF had been received, refuse chosen requests,
// shorten reads, and read an ordered log of every request.
#pragma once

#include "os_services.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace os {

struct DeviceLogEntry {
    enum class Kind { Open, Close, IoCtl, Read, Write };
    Kind kind;
    uint32_t category = 0;      // IoCtl
    uint32_t function = 0;      // IoCtl
    std::vector<uint8_t> param; // IoCtl: the parameter bytes as given
    uint32_t paramLength = 0;   // IoCtl: paramMax as given
    uint32_t dataLength = 0;    // IoCtl: dataMax as given; Read/Write: the count asked for
    std::vector<uint8_t> data;  // Write: the bytes written; Read: the bytes delivered
    APIRET result = NO_ERROR;
    int64_t stampNs = 0; // CLOCK_MONOTONIC, in nanoseconds, when the request reached the device
};

class OS_API VirtualSerialDevice : public std::enable_shared_from_this<VirtualSerialDevice> {
  public:
    VirtualSerialDevice();
    ~VirtualSerialDevice();
    VirtualSerialDevice(const VirtualSerialDevice&) = delete;
    VirtualSerialDevice& operator=(const VirtualSerialDevice&) = delete;

    // --- Controller side ---
    void injectReceived(const void* bytes, size_t count);
    void injectReceived(const std::string& bytes) { injectReceived(bytes.data(), bytes.size()); }
    std::vector<uint8_t> takeWritten(); // bytes written since the last take
    size_t receiveQueueCount() const;

    void setModemInputs(uint8_t bits); // CTS_ON | DSR_ON | RI_ON | DCD_ON
    uint8_t modemInputs() const;
    bool dtr() const;
    bool rts() const;
    bool breakOn() const;
    void setXoffHeld(bool held); // transmit status bit 0x08
    DCBINFO dcb() const;
    LINECONTROL lineControl() const;
    uint32_t bitRate() const;

    // Make one request (category, function) answer with error instead of
    // acting; error 0 removes the rule. failAll makes every request fail.
    void failRequest(uint32_t category, uint32_t function, APIRET error);
    void failAll(APIRET error);
    void failOpen(APIRET error); // DosOpen of this device fails with error (0: opens)
    // The next reads deliver at most n bytes (0: no limit).
    void limitReads(uint32_t n);

    std::vector<DeviceLogEntry> log() const;
    void clearLog();
    int openCount() const; // handles currently open on this device

    // Called (outside the device's lock) after DTR/RTS change or bytes are
    // written, so that a simulated peer (a modem) can react.
    std::function<void(VirtualSerialDevice&, bool dtr, bool rts)> onModemControl;
    std::function<void(VirtualSerialDevice&, const std::vector<uint8_t>&)> onWrite;

    // --- Driver side, called by the services layer ---
    APIRET driverOpen();
    // An eventfd that is readable while received bytes wait (-1: none could be made).
    int driverReadinessFd() const;
    void driverClose();
    APIRET driverRead(void* buffer, uint32_t count, uint32_t* done);
    APIRET driverWrite(const void* buffer, uint32_t count, uint32_t* done);
    APIRET driverIoctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax,
                       uint32_t* paramLen, void* data, uint32_t dataMax, uint32_t* dataLen);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Registers the device under a name (COMn or any other); DosOpen of that
// name then opens it. Null removes the registration.
OS_API APIRET registerVirtualDevice(const std::string& name,
                                    std::shared_ptr<VirtualSerialDevice> device);

} // namespace os
