// Helpers for the receive, send and statistics tests, on top of the port
// object's fixture: a seeded byte stream, ways to drain the receive queue
// that never block on a queue that stays empty, and looks into the queue
// and a device's request log.
#pragma once

#include "scoped_env.h"
#include <comport.h>

#include "../../comport/comport_data.h"
#include "../../comport/object_locks.h"
#include "os_services.h"
#include "port_fixture.h"
#include "sanitizers.h"
#include "virtual_serial.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace rxtest {

using namespace std::chrono_literals;

// A reproducible stream of varied bytes (splitmix64): the writer and the
// checker each run one from the same seed.
class ByteStream {
  public:
    explicit ByteStream(uint64_t seed) : state_(seed) {}
    uint8_t next() {
        if (left_ == 0) {
            uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word_ = z ^ (z >> 31);
            left_ = 8;
        }
        --left_;
        const auto byte = static_cast<uint8_t>(word_);
        word_ >>= 8;
        return byte;
    }
    std::vector<uint8_t> take(size_t n) {
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes)
            b = next();
        return bytes;
    }

  private:
    uint64_t state_;
    uint64_t word_ = 0;
    int left_ = 0;
};

using testsupport::sanitizedBuild;

// Stream size for the long-haul tests: COMPORT_TEST_STREAM_BYTES if set,
// else the full size, or a sixteenth of it under a sanitizer.
inline size_t streamBytes(size_t full) {
    if (const char* env = std::getenv("COMPORT_TEST_STREAM_BYTES")) {
        const auto n = std::strtoull(env, nullptr, 10);
        if (n > 0) return static_cast<size_t>(n);
    }
    return sanitizedBuild() ? full / 16 : full;
}

// Takes whatever is queued (polling the device when the queue is empty)
// until `count` bytes have come or `timeout` passes without progress. Uses
// GetBytes with chunks of varying size, and only when BufferSize shows
// data, so it never waits on an empty queue.
inline std::vector<uint8_t> receiveWithGetBytes(ComPort* port, size_t count,
                                                std::chrono::milliseconds timeout = 5s) {
    static constexpr int32_t sizes[] = {1, 7, 4096, 65536, 300, 2};
    std::vector<uint8_t> out;
    out.reserve(count);
    std::vector<uint8_t> buffer(65536);
    size_t turn = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (out.size() < count) {
        if (ComPort_BufferSize(port) == 0) {
            if (std::chrono::steady_clock::now() - lastProgress > timeout) break;
            DosSleep(1);
            continue;
        }
        const int32_t want = sizes[turn++ % std::size(sizes)];
        const int32_t got = ComPort_GetBytes(port, buffer.data(), want);
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        lastProgress = std::chrono::steady_clock::now();
    }
    return out;
}

// The same with GetByte: one byte per call, only while BufferSize shows data.
inline std::vector<uint8_t> receiveWithGetByte(ComPort* port, size_t count,
                                               std::chrono::milliseconds timeout = 5s) {
    std::vector<uint8_t> out;
    out.reserve(count);
    auto lastProgress = std::chrono::steady_clock::now();
    while (out.size() < count) {
        int32_t queued = ComPort_BufferSize(port);
        if (queued == 0) {
            if (std::chrono::steady_clock::now() - lastProgress > timeout) break;
            DosSleep(1);
            continue;
        }
        while (queued-- > 0 && out.size() < count)
            out.push_back(static_cast<uint8_t>(ComPort_GetByte(port)));
        lastProgress = std::chrono::steady_clock::now();
    }
    return out;
}

// A peer that writes `count` bytes of a seeded stream on a thread of its
// own, block by block through `write`. Stopped (between blocks) and joined
// when it goes out of scope, so a failing test does not leave it writing.
class PeerWriter {
  public:
    using WriteFn = std::function<void(const uint8_t*, size_t)>;
    PeerWriter(WriteFn write, uint64_t seed, size_t count, size_t block = 8191)
        : thread_([this, write = std::move(write), seed, count, block] {
              ByteStream stream(seed);
              try {
                  for (size_t left = count; left > 0 && !stop_.load();) {
                      const std::vector<uint8_t> bytes = stream.take(std::min(left, block));
                      write(bytes.data(), bytes.size());
                      left -= bytes.size();
                  }
              } catch (const std::exception&) {
                  // The far end went away: the reader side sees the shortfall.
              }
          }) {}
    ~PeerWriter() {
        stop_ = true;
        join();
    }
    PeerWriter(const PeerWriter&) = delete;
    PeerWriter& operator=(const PeerWriter&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The index of the first byte of got that differs from the seeded stream
// (got.size() when none does).
inline size_t firstDifference(const std::vector<uint8_t>& got, uint64_t seed) {
    ByteStream expected(seed);
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != expected.next()) return i;
    return got.size();
}

using testsupport::ScopedEnv;

inline std::vector<uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

// The lengths of the chunks now in the receive queue, head first. Only for a
// quiet queue: no consumer may run meanwhile.
inline std::vector<uint32_t> chunkLengths(ComPortData* d) {
    std::vector<uint32_t> lengths;
    comport::QueueLock guard(d);
    for (ReceiveChunk* c = comport::load(d->queueHead); c; c = comport::load(c->next))
        lengths.push_back(c->length);
    return lengths;
}

// How many requests of one kind (and, for ioctls, of one category and
// function) a device's log holds.
inline size_t requestCount(const os::VirtualSerialDevice& dev, os::DeviceLogEntry::Kind kind,
                           uint32_t category = 0, uint32_t function = 0) {
    size_t n = 0;
    for (const auto& e : dev.log())
        if (e.kind == kind && (kind != os::DeviceLogEntry::Kind::IoCtl ||
                               (e.category == category && e.function == function)))
            ++n;
    return n;
}

} // namespace rxtest
