// Network ports: a serial port on another machine, reached through a port
// server (ser2net, a serial device server) by RFC 2217 or raw TCP.
//
// The connection (network.cpp) owns the socket and one receiver thread,
// which takes the server's bytes as they come: data bytes go to a bounded
// receive buffer (when it is full the thread stops reading and TCP holds the
// server back), Telnet negotiation is answered, and the server's Com Port
// Control answers and notifications update the session. The driver requests
// (network_requests.cpp) map onto Com Port Control commands; a request
// returns within 500 ms of being made, waiting for the line, writing and
// waiting for the answers together.
//
// Writing: data writes, commands and the receiver's negotiation replies share
// the socket. No writer waits for room while holding the line (wireMutex_),
// so a data write held by a server that stopped reading holds no request up
// beyond its bound; writers take turns only at Telnet boundaries. The rest of
// a sequence cut by a time limit is kept (pending_) and goes out first, ahead
// of any other byte, on the next write. Once a write has timed out with the
// server taking nothing (stalled_), requests wait for nothing until the
// server takes data again; once an answer was given up behind a full
// receive buffer (answersBehindData_), none is waited for while it is full.
#pragma once

#include "driver_model/driver_model.h"
#include "io/device.h"
#include "telnet_codec.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

namespace os::detail {

struct NetworkAddress {
    bool rfc2217 = false; // else raw TCP
    std::string host;     // a name, an IPv4 address or an IPv6 address (no brackets)
    std::string port;     // decimal, 1 to 65535
};

// "rfc2217://HOST:PORT" or "tcp://HOST:PORT" (scheme in any case; an IPv6
// address in brackets).
bool isNetworkName(const std::string& name);
APIRET parseNetworkName(const std::string& name, NetworkAddress& out);

// Connects (giving up after kConnectTimeoutMs) and takes the session up.
APIRET openNetwork(const std::string& name, std::unique_ptr<Device>& out);

// Bytes of ours the server has acknowledged, and those sent or queued that
// it has not (tcp_progress.cpp); 0 if unknown.
uint64_t bytesAcknowledged(int fd);
size_t bytesOutstanding(int fd);

inline constexpr int kConnectTimeoutMs = 3000;
inline constexpr int kAnswerTimeoutMs = 500;
inline constexpr size_t kReceiveLimit = 1 << 20; // bytes buffered before TCP pushes back

// A lock taken with a time limit (a std::timed_mutex, built on a plain mutex
// and a condition so that ThreadSanitizer follows it). Meets Lockable and
// TimedLockable for std::unique_lock.
class TimedLock {
  public:
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_until(lock, deadline, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    template <typename Rep, typename Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> d) {
        return try_lock_until(std::chrono::steady_clock::now() + d);
    }
    bool try_lock() { return try_lock_until(std::chrono::steady_clock::now()); }
    void lock() {
        while (!try_lock_for(std::chrono::hours(1))) {
        }
    }
    void unlock() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

class NetworkDevice final : public Device, public SerialPort {
  public:
    NetworkDevice(int fd, bool rfc2217, std::string name = "");
    ~NetworkDevice() override;
    APIRET start(); // the receiver thread, and the Telnet opening for RFC 2217

    APIRET read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) override;
    APIRET write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) override;
    APIRET ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax, void* data,
                 uint32_t dataMax) override;
    APIRET peek(void* buffer, uint32_t size, uint32_t* bytesRead, AVAILDATA* avail,
                uint32_t* state) override;
    void close() override;
    uint32_t kind() const override { return OS_DEVICE_NETWORK; }
    // Readable while data bytes wait or the connection has ended; Telnet
    // negotiation alone never makes it readable. What a readiness wait on
    // the handle polls, and what an event loop may watch (OsQueryDescriptor).
    int descriptor() const override { return readyFd_; }

  private:
    using Clock = std::chrono::steady_clock;

    // network.cpp
    void receiveLoop();
    void receiveChunk(const uint8_t* bytes, size_t n, telnet::Bytes& reply);
    // One Telnet unit (a command, a negotiation reply) whole by the deadline,
    // no byte of another writer inside it.
    APIRET sendUnit(const telnet::Bytes& unit, Clock::time_point deadline, int wakeFd);
    APIRET writeTelnet(const uint8_t* p, uint32_t count, uint32_t* done, int wakeFd, int timeoutMs);
    // Under wireMutex_, never waiting: pending_ first, then what fits of p.
    APIRET pushPending();
    APIRET pushNow(const uint8_t* p, size_t n, size_t& sent);
    APIRET waitForRoom(int timeoutMs, int wakeFd);
    // The server takes nothing: set when a write or an answer waited in
    // vain, cleared once the server acknowledges more of our bytes.
    void markStalled();
    bool stalled();
    // Sends one Com Port Control command and waits for its answer, both by
    // the request's deadline. Nothing is sent on raw TCP or to a server that
    // refused the option.
    APIRET command(uint8_t command, const uint8_t* value, size_t n, Clock::time_point deadline);
    APIRET command(uint8_t c, uint8_t value, Clock::time_point deadline) {
        return command(c, &value, 1, deadline);
    }
    bool connected();
    size_t takeReceived(uint8_t* out, size_t count);
    void discardReceived();
    void updateReady(); // under mutex_, after every change of received_ or connected_

    // network_requests.cpp
    struct ServerView; // what the session knows, taken under mutex_
    ServerView serverView();
    static const SerialOps kOps;
    // Runs apply (one of kKeptStateOps) on the model, brought up to the
    // server's view, and carries what it changed to the server.
    template <typename Apply>
    APIRET request(SerialOp op, Apply apply);
    // The server's bit rate, data bits, parity and stop bits are known (it
    // answered, or a set of ours went out).
    struct Known {
        bool bitRate = false, dataBits = false, parity = false, stopBits = false;
    };
    // Sends what a request changed: before and after are the state around
    // it; a field not known counts as changed. sent: the fields that went out.
    APIRET carry(const SerialState& before, const SerialState& after, const SerialChange& c,
                 const Known& known, Known& sent, Clock::time_point deadline);
    DCBINFO dcb();

    const int fd_;
    const bool rfc2217_;
    const std::string name_; // for the trace
    int stopFd_ = -1;        // an eventfd that ends the receiver thread
    std::thread receiver_;

    std::mutex mutex_; // everything below up to wireMutex_
    std::condition_variable changed_;
    telnet::ClientSession session_;
    std::vector<uint8_t> received_;
    size_t receivedHead_ = 0;
    bool connected_ = true;
    int readyFd_ = -1;
    bool readySignalled_ = false;
    bool answersBehindData_ = false; // the last answer was given up behind a full buffer

    TimedLock dataMutex_;    // one data write at a time; taken before wireMutex_
    TimedLock commandMutex_; // one command awaiting its answer at a time; taken first
    // Guarded by commandMutex_: kinds of command the server left unanswered.
    std::array<bool, static_cast<size_t>(telnet::Answer::Count)> unanswered_{};

    std::mutex wireMutex_; // the turn on the socket; held for non-blocking sends only
    std::condition_variable wireFree_;
    telnet::Bytes pending_;      // the unsent rest of a cut Telnet sequence
    uint64_t pendingSerial_ = 0; // counts the rests put in pending_
    int commandsSending_ = 0;    // data writes wait while commands are sending
    std::atomic<bool> stalled_{false};
    std::atomic<uint64_t> stalledAt_{0}; // bytesAcknowledged when it was set

    std::mutex stateMutex_; // the port's state as the serial core keeps it
    KeptSerialPort kept_;
    Known known_; // guarded by stateMutex_
};

} // namespace os::detail
