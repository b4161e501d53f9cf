// Network ports: a serial port on another machine, reached through a port
// server (ser2net, a serial device server) by RFC 2217 or raw TCP.
//
// The connection (network.cpp) owns the socket and one receiver thread,
// which takes the server's bytes as they come: data bytes go to a bounded
// receive buffer (when it is full the thread stops reading and TCP holds the
// server back), Telnet negotiation is answered, and the server's Com Port
// Control answers and notifications update the session. The driver requests
// (network_requests.cpp) map onto Com Port Control commands; each waits at
// most 500 ms for the server's answer.
#pragma once

#include "driver_model.h"
#include "internal.h"
#include "telnet_codec.h"

#include <array>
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

inline constexpr int kConnectTimeoutMs = 3000;
inline constexpr int kAnswerTimeoutMs = 500;
inline constexpr size_t kReceiveLimit = 1 << 20; // bytes buffered before TCP pushes back

class NetworkDevice final : public Device {
  public:
    NetworkDevice(int fd, bool rfc2217);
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
    // network.cpp
    void receiveLoop();
    APIRET sendRaw(const telnet::Bytes& bytes, int wakeFd, int timeoutMs);
    // Sends one Com Port Control command and waits for its answer. Nothing
    // is sent on raw TCP or to a server that refused the option.
    APIRET command(uint8_t command, const uint8_t* value, size_t n);
    APIRET command(uint8_t c, uint8_t value) { return command(c, &value, 1); }
    bool connected();
    size_t takeReceived(uint8_t* out, size_t count);
    void discardReceived();
    void updateReady(); // under mutex_, after every change of received_ or connected_

    // network_requests.cpp
    struct ServerView; // what the session knows, taken under mutex_
    ServerView serverView();
    // Sends what a request changed: before and after are the state around it.
    APIRET carry(const SerialState& before, const SerialState& after, const SerialChange& c);
    DCBINFO dcb();

    const int fd_;
    const bool rfc2217_;
    int stopFd_ = -1; // an eventfd that ends the receiver thread
    std::thread receiver_;

    std::mutex mutex_; // everything below up to writeMutex_
    std::condition_variable changed_;
    telnet::ClientSession session_;
    std::vector<uint8_t> received_;
    size_t receivedHead_ = 0;
    bool connected_ = true;
    int readyFd_ = -1;
    bool readySignalled_ = false;

    std::mutex writeMutex_;   // one writer on the socket at a time; taken after commandMutex_
    std::mutex commandMutex_; // one command awaiting its answer at a time; taken first
    // Guarded by commandMutex_: kinds of command the server left unanswered.
    std::array<bool, static_cast<size_t>(telnet::Answer::Count)> unanswered_{};

    std::mutex stateMutex_; // the port's state as the driver model keeps it
    SerialState state_;
};

} // namespace os::detail
