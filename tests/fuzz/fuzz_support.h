// Small helpers shared by the fuzz targets: a check that aborts (so that
// libFuzzer keeps the input), a buffer fenced by canaries, and the setup of
// a ComPort object on a virtual serial device that lives for the process.
#pragma once

#include "comport_data.h"
#include "os_services.h"
#include "virtual_serial.h"

#include <comport.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

// A failed check is a finding: print it and abort, so the input is kept.
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed: %s (%s:%d): ", #condition, __FILE__, __LINE__);    \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// `size` usable bytes with canaries on both sides. The bytes themselves sit
// in a heap block of their own exact size, so AddressSanitizer also sees any
// access past them; the canaries catch writes that stay inside the block.
class GuardedBuffer {
  public:
    static constexpr size_t kFence = 16;
    static constexpr uint8_t kCanary = 0xA5;

    GuardedBuffer(size_t size, uint8_t fill) : size_(size), block_(new uint8_t[size + 2 * kFence]) {
        std::memset(block_.get(), kCanary, kFence);
        std::memset(block_.get() + kFence, fill, size);
        std::memset(block_.get() + kFence + size, kCanary, kFence);
    }
    uint8_t* data() { return block_.get() + kFence; }
    size_t size() const { return size_; }
    bool fencesIntact() const {
        for (size_t i = 0; i < kFence; ++i)
            if (block_[i] != kCanary || block_[kFence + size_ + i] != kCanary) return false;
        return true;
    }
    std::vector<uint8_t> contents() const {
        return {block_.get() + kFence, block_.get() + kFence + size_};
    }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> block_;
};

// Swallows the reader threads' end notices.
inline uint32_t silentNotice(const char*, const char*, void*) {
    return MBID_OK;
}

// One running ComPort object for the whole process, with its own notice
// hook; ended at exit so that no reader thread outlives the libraries.
// `warmUp` opens whatever the target will use: the exit handler is
// registered after it, so that it runs before the services layer's tables
// (made on first use, destroyed at exit in reverse order) are gone.
struct ProcessPort {
    ComPort* port = nullptr;
    ComPortData* data = nullptr;

    static ProcessPort& instance() {
        static ProcessPort p;
        return p;
    }
    template <typename WarmUp>
    void start(WarmUp warmUp) {
        OsSetNoticeHook(&silentNotice, nullptr);
        port = ComPortNew();
        data = comport::record(port);
        ComPort_OS2COMInit(port);
        warmUp(port);
        std::atexit([] {
            ProcessPort& p = instance();
            ComPort_OS2COMExit(p.port);
            SOMObject_somFree(p.port);
        });
    }
};

// A virtual serial device under a COM name, with CTS and DSR on so that an
// open does not wait for CTS.
inline std::shared_ptr<os::VirtualSerialDevice> registerDevice(const std::string& name) {
    auto dev = std::make_shared<os::VirtualSerialDevice>();
    dev->setModemInputs(CTS_ON | DSR_ON);
    os::registerVirtualDevice(name, dev);
    return dev;
}

} // namespace fuzz
