// A scripted RFC 2217 port server on a loopback socket, run by a thread of
// the test: it agrees to (or refuses) COM-PORT-OPTION, records the commands
// and data it gets, answers commands at once, late or never, and can stop
// reading or flood the client with data on request.
#pragma once

#include "port_server.h"
#include "telnet_codec.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

// Serves a single client on its own thread, playing the far side of a Telnet COM-PORT session as
// its script dictates. The constructor listens and starts the thread; run() accepts the client,
// then loops over sending due replies, flooding and reading. Whatever is read goes through take(),
// which decodes it, records it and queues replies that a later turn of the loop sends. Tests steer
// the loop through atomic flags and read the records as copies made under the mutex, or as atomic
// counters.
class ScriptedServer {
  public:
    struct Script {
        bool refuseComPort = false;
        int answerDelayMs = 0;     // -1: commands are never answered
        uint32_t answeredRate = 0; // not 0: every bit-rate answer tells this rate
    };
    struct Command {
        uint8_t command;
        std::vector<uint8_t> value;
    };

    // The thread starts in the body, once every member is initialised, because run() uses members
    // declared after thread_, such as the mutex and the decoder.
    explicit ScriptedServer(Script script) : script_(script) {
        int port = 0;
        listener_ = listenOnLoopback(4, &port);
        url_ = "rfc2217://127.0.0.1:" + std::to_string(port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        // Join comes before the closes: the thread uses both descriptors and writes client_, which
        // is a plain int.
        thread_.join();
        if (client_ >= 0) ::close(client_);
        ::close(listener_);
    }
    const std::string& url() const { return url_; }

    // Takes effect at the loop's next check, so a chunk already being read may still be recorded
    // after this returns.
    void stopReading(bool stop = true) { reading_ = !stop; }
    void flood(bool on = true) { flooding_ = on; }
    // Ends the connection at once (a reset, since data may wait unread).
    void drop() { dropping_ = true; }

    std::vector<Command> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    size_t comPortSubnegotiations() {
        std::lock_guard lock(mutex_);
        return subnegotiations_;
    }
    std::vector<uint8_t> data() {
        std::lock_guard lock(mutex_);
        return data_;
    }
    uint64_t dataCount() const { return dataCount_; }
    // Counts data bytes equal to IAC after decoding, not the IACs that frame Telnet commands.
    uint64_t iacCount() const { return iacCount_; }
    bool connected() const { return connected_; }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kKeptData = 1 << 20;

    void run() {
        // The 20 ms poll limit lets the destructor end a server that no client ever reached.
        while (!stop_ && client_ < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1)
                client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        connected_ = client_ >= 0;
        std::vector<uint8_t> buffer(65536), floodBytes(65536, 'f');
        while (!stop_ && client_ >= 0) {
            if (dropping_) {
                // Linger on with a zero time makes close() drop unsent data and reset the
                // connection instead of ending it in order.
                linger l{1, 0};
                ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(client_);
                // Keeps the destructor from closing the same descriptor again.
                client_ = -1;
                break;
            }
            // Runs before the reading_ check, so queued replies still go out while reading is
            // stopped.
            sendDue();
            // The socket is non-blocking, so a client that doesn't read can't hold this thread in
            // send(), and the flags are still checked.
            if (flooding_) [[maybe_unused]]
                ssize_t n = ::send(client_, floodBytes.data(), floodBytes.size(), MSG_NOSIGNAL);
            // Unread bytes stay in the kernel until its buffers fill, and TCP then holds the
            // client back.
            if (!reading_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 5) != 1) continue;
            const ssize_t n = ::recv(client_, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                if (n == 0) break;
                continue;
            }
            take(buffer.data(), static_cast<size_t>(n));
        }
    }

    void take(const uint8_t* p, size_t n) {
        using namespace os::detail::telnet;
        // Both scratch vectors belong to the server thread alone, so decoding needs no lock.
        data1_.clear();
        events_.clear();
        decoder_.feed(p, n, data1_, events_);
        std::lock_guard lock(mutex_);
        uint64_t iacs = 0;
        for (uint8_t b : data1_)
            if (b == kIAC) ++iacs;
        iacCount_ += iacs; // first: a reader that sees the data count sees these
        dataCount_ += data1_.size();
        // The inner min keeps the unsigned subtraction from wrapping. With 1,048,000 bytes stored
        // and 1,000 arriving, room is 576, so 576 are kept while dataCount_ still grows by 1,000.
        const size_t keep = std::min(data1_.size(), kKeptData - std::min(kKeptData, data_.size()));
        data_.insert(data_.end(), data1_.begin(), data1_.begin() + static_cast<long>(keep));
        for (const Event& e : events_) {
            if (e.kind == Event::Kind::Negotiation) {
                if (e.verb == kWILL)
                    reply({kIAC, e.option == kComPort && script_.refuseComPort ? kDONT : kDO,
                           e.option},
                          0);
                if (e.verb == kDO) reply({kIAC, kWILL, e.option}, 0);
            } else if (e.kind == Event::Kind::Subnegotiation && e.option == kComPort &&
                       !e.payload.empty()) {
                ++subnegotiations_;
                Command c{e.payload[0], {e.payload.begin() + 1, e.payload.end()}};
                commands_.push_back(c);
                // The command is already recorded here, so tests see it even when it gets no
                // answer.
                if (script_.answerDelayMs < 0) continue;
                std::vector<uint8_t> value = c.value;
                if (c.command == kSetBaudRate && value == std::vector<uint8_t>{0, 0, 0, 0})
                    value = {0, 0, 0x25, 0x80}; // a query: 9600
                // Overrides both a requested rate and the 9600 given to a query. The bytes go high
                // first: 19200 (0x4B00) becomes 0, 0, 0x4B, 0.
                if (c.command == kSetBaudRate && script_.answeredRate != 0) {
                    const uint32_t r = script_.answeredRate;
                    value = {uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)};
                } else if (c.command == kSetDataSize && value == std::vector<uint8_t>{0})
                    value = {8};
                else if ((c.command == kSetParity || c.command == kSetStopSize) &&
                         value == std::vector<uint8_t>{0})
                    value = {1};
                Bytes answer = comPortCommand(static_cast<uint8_t>(c.command + kServerOffset),
                                              value.data(), value.size());
                reply(answer, script_.answerDelayMs);
            }
        }
    }

    // Takes no lock itself: take() calls it with mutex_ held, and locking the mutex again would
    // deadlock.
    void reply(const std::vector<uint8_t>& bytes, int delayMs) {
        due_.push_back({Clock::now() + std::chrono::milliseconds(delayMs), bytes});
    }
    void sendDue() {
        std::lock_guard lock(mutex_);
        // Only the front is examined, so replies leave in the order queued: one with no delay
        // waits behind an earlier one due in 300 ms.
        while (!due_.empty() && due_.front().first <= Clock::now()) {
            const auto& b = due_.front().second;
            [[maybe_unused]] ssize_t n = ::send(client_, b.data(), b.size(), MSG_NOSIGNAL);
            due_.pop_front();
        }
    }

    Script script_;
    int listener_ = -1;
    int client_ = -1;
    std::string url_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, reading_{true}, flooding_{false}, dropping_{false},
        connected_{false};
    std::atomic<uint64_t> dataCount_{0}, iacCount_{0};

    os::detail::telnet::Decoder decoder_;
    std::vector<uint8_t> data1_;
    std::vector<os::detail::telnet::Event> events_;
    std::mutex mutex_; // what the tests read, and due_
    std::vector<Command> commands_;
    size_t subnegotiations_ = 0;
    std::vector<uint8_t> data_;
    std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> due_;
};

} // namespace testsupport
