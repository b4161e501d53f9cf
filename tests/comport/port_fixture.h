// Shared helpers for the tests of the port object: an object of the class
// with its record, captured notices, COM names mapped to real ptys or to the
// virtual serial device, and small readers of device logs, termios and the
// process's open descriptors.
#pragma once

#include "../../comport/comport_data.h"
#include "pty_pair.h"
#include "unix_socket_peer.h"
#include "virtual_serial.h"

#include <comport.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <utility>
#include <vector>

namespace porttest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Receives every notice (WinMessageBox) while it lives, instead of stderr.
class NoticeCapture {
  public:
    struct Notice {
        std::string title;
        std::string text;
    };
    NoticeCapture() { OsSetNoticeHook(&NoticeCapture::hook, this); }
    ~NoticeCapture() { OsSetNoticeHook(nullptr, nullptr); }
    NoticeCapture(const NoticeCapture&) = delete;
    NoticeCapture& operator=(const NoticeCapture&) = delete;

    std::vector<Notice> notices() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_.size();
    }

  private:
    static uint32_t hook(const char* title, const char* text, void* context) {
        auto* self = static_cast<NoticeCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->notices_.push_back({title ? title : "", text ? text : ""});
        return MBID_OK;
    }
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
};

// One ComPort object for the test; ended (if still running) and freed at the end.
class PortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = ComPortNew();
        ASSERT_NE(port, nullptr);
        data = comport::record(port);
        ASSERT_NE(data, nullptr);
    }
    void TearDown() override {
        if (!port) return;
        if (comport::running(data)) ComPort_OS2COMExit(port);
        SOMObject_somFree(port);
        port = nullptr;
    }
    void init() { ComPort_OS2COMInit(port); }

    NoticeCapture notices; // before port: outlives the object's reader thread
    ComPort* port = nullptr;
    ComPortData* data = nullptr;
};

// The virtual serial device registered under a COM name while this lives.
// CTS and DSR are on, so that an open does not wait for CTS.
struct VirtualPort {
    explicit VirtualPort(std::string comName, uint8_t modemInputs = CTS_ON | DSR_ON)
        : name(std::move(comName)), dev(std::make_shared<os::VirtualSerialDevice>()) {
        dev->setModemInputs(modemInputs);
        os::registerVirtualDevice(name, dev);
    }
    ~VirtualPort() { os::registerVirtualDevice(name, nullptr); }
    VirtualPort(const VirtualPort&) = delete;
    VirtualPort& operator=(const VirtualPort&) = delete;

    std::string name;
    std::shared_ptr<os::VirtualSerialDevice> dev;
};

// A real pseudo-terminal whose slave is opened under a COM name.
struct PtyPort {
    explicit PtyPort(std::string comName) : name(std::move(comName)) {
        OsRegisterDevicePath(name.c_str(), pty.slavePath().c_str());
    }
    ~PtyPort() { OsRegisterDevicePath(name.c_str(), nullptr); }
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    termios settings() const {
        termios t{};
        tcgetattr(pty.slave(), &t);
        return t;
    }
    uint32_t bitRate() const { return pty.slaveBitRate(); }

    std::string name;
    testsupport::PtyPair pty;
};

// A Unix-domain socket peer standing in for a named pipe.
struct PipePeer {
    explicit PipePeer(const char* leaf = "pipe") : path(dir.path() + "/" + leaf), peer(path) {}
    testsupport::TempDir dir;
    std::string path;
    testsupport::UnixSocketPeer peer;
};

// What the object asked of the device, without the reader thread's polls
// (receive-count requests and reads), which interleave at any time.
inline std::vector<os::DeviceLogEntry> requestsOf(const os::VirtualSerialDevice& dev) {
    std::vector<os::DeviceLogEntry> out;
    for (const auto& e : dev.log()) {
        if (e.kind == os::DeviceLogEntry::Kind::Read) continue;
        if (e.kind == os::DeviceLogEntry::Kind::IoCtl && e.category == IOCTL_ASYNC &&
            e.function == ASYNC_GETINQUECOUNT)
            continue;
        out.push_back(e);
    }
    return out;
}

// A compact picture of a request sequence: "open", "close", "write" or the
// ioctl's function number as "0x53".
inline std::vector<std::string> shapeOf(const std::vector<os::DeviceLogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        switch (e.kind) {
        case os::DeviceLogEntry::Kind::Open:
            out.push_back("open");
            break;
        case os::DeviceLogEntry::Kind::Close:
            out.push_back("close");
            break;
        case os::DeviceLogEntry::Kind::Write:
            out.push_back("write");
            break;
        case os::DeviceLogEntry::Kind::Read:
            out.push_back("read");
            break;
        case os::DeviceLogEntry::Kind::IoCtl: {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%u:0x%02X", e.category, e.function);
            out.push_back(buf);
            break;
        }
        }
    }
    return out;
}

inline std::string ioctlName(uint32_t function, uint32_t category = IOCTL_ASYNC) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u:0x%02X", category, function);
    return buf;
}

// The ioctls with the given function, in order.
inline std::vector<os::DeviceLogEntry> ioctlsOf(const std::vector<os::DeviceLogEntry>& entries,
                                                uint32_t function) {
    std::vector<os::DeviceLogEntry> out;
    for (const auto& e : entries)
        if (e.kind == os::DeviceLogEntry::Kind::IoCtl && e.category == IOCTL_ASYNC &&
            e.function == function)
            out.push_back(e);
    return out;
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

inline std::vector<uint8_t> bytesOf(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Descriptors this process has open now.
inline int openFdCount() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

} // namespace porttest
