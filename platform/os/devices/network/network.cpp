// The connection of a network port: the name, the connect, the receiver
// thread, reads, writes and the Com Port Control commands.
//
// Lock order: commandMutex_ first, then writeMutex_ or mutex_; no other lock
// is taken while mutex_, writeMutex_ or stateMutex_ is held.
#include "network.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace os::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReceiveChunk = 64 * 1024;
constexpr int kWakeCheckMs = 20; // how often a waiting read looks at the handle's wake signal

bool startsWithNoCase(const std::string& s, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i)
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

bool validPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    const long n = std::stol(port);
    return n >= 1 && n <= 65535;
}

bool signalled(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A non-blocking connect to one address, bounded by the deadline.
int connectOne(const addrinfo* a, Clock::time_point deadline, int& err) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        err = errno;
        ::close(fd);
        return -1;
    }
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            err = ETIMEDOUT;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n == 0 ? ETIMEDOUT : errno;
            break;
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) return fd;
        break;
    }
    ::close(fd);
    return -1;
}

APIRET connectErrno(int err) {
    return err == ETIMEDOUT ? APIRET{ERROR_TIMEOUT} : openErrno(err);
}

APIRET connectTo(const NetworkAddress& address, int& fdOut) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list);
    if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME || rc == EAI_FAMILY) {
        // AI_ADDRCONFIG hides ::1 on a machine with no global IPv6 address.
        hints.ai_flags = AI_NUMERICSERV;
        rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list);
    }
    if (rc != 0) return rc == EAI_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_FILE_NOT_FOUND;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    int err = ECONNREFUSED;
    int fd = -1;
    for (const addrinfo* a = list; a && fd < 0; a = a->ai_next)
        fd = connectOne(a, deadline, err);
    ::freeaddrinfo(list);
    if (fd < 0) return connectErrno(err);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // small writes go out at once
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on); // a vanished server is noticed
    fdOut = fd;
    return NO_ERROR;
}

} // namespace

bool isNetworkName(const std::string& name) {
    return startsWithNoCase(name, "rfc2217://") || startsWithNoCase(name, "tcp://");
}

APIRET parseNetworkName(const std::string& name, NetworkAddress& out) {
    out = NetworkAddress{};
    out.rfc2217 = startsWithNoCase(name, "rfc2217://");
    if (!out.rfc2217 && !startsWithNoCase(name, "tcp://")) return ERROR_INVALID_NAME;
    std::string rest = name.substr(name.find("://") + 3);
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return ERROR_INVALID_NAME;
        out.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.find(':');
        if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos)
            return ERROR_INVALID_NAME;
        out.host = rest.substr(0, colon);
    }
    out.port = rest.substr(colon + 1);
    if (out.host.empty() || !validPort(out.port)) return ERROR_INVALID_NAME;
    for (char c : out.host)
        if (c == '/' || c == '@' || c == '?' || c == '#' ||
            std::isspace(static_cast<unsigned char>(c)))
            return ERROR_INVALID_NAME;
    return NO_ERROR;
}

APIRET openNetwork(const std::string& name, std::unique_ptr<Device>& out) {
    NetworkAddress address;
    if (APIRET rc = parseNetworkName(name, address)) return rc;
    int fd = -1;
    if (APIRET rc = connectTo(address, fd)) return rc;
    auto device = std::make_unique<NetworkDevice>(fd, address.rfc2217);
    if (APIRET rc = device->start()) {
        device->close();
        return rc;
    }
    out = std::move(device);
    return NO_ERROR;
}

NetworkDevice::NetworkDevice(int fd, bool rfc2217) : fd_(fd), rfc2217_(rfc2217) {}

NetworkDevice::~NetworkDevice() {
    if (receiver_.joinable()) close();
}

APIRET NetworkDevice::start() {
    stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    readyFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd_ < 0 || readyFd_ < 0) return fromErrno(errno);
    try {
        receiver_ = std::thread([this] { receiveLoop(); });
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!rfc2217_) return NO_ERROR;

    telnet::Bytes opening;
    {
        std::lock_guard lock(mutex_);
        opening = session_.start();
    }
    if (APIRET rc = sendRaw(opening, -1, kAnswerTimeoutMs)) return rc;
    {
        // A server that never settles the option is taken as refusing it:
        // the port then carries data and makes no line requests.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs),
                          [this] { return session_.negotiationSettled() || !connected_; });
        if (!connected_) return ERROR_BROKEN_PIPE;
    }
    // Every modem-line change reported (the mask also admits the change
    // bits, so that lines all going off is still reported); then the
    // server's current line settings, so that a get right after the open
    // reports them. A server that does not answer the queries within 500 ms
    // is not waited for.
    command(telnet::kSetModemStateMask, 0xFF);
    const uint8_t queryRate[4] = {0, 0, 0, 0};
    telnet::Bytes queries = telnet::comPortCommand(telnet::kSetBaudRate, queryRate, 4);
    for (uint8_t c : {telnet::kSetDataSize, telnet::kSetParity, telnet::kSetStopSize}) {
        const uint8_t query = 0;
        const telnet::Bytes q = telnet::comPortCommand(c, &query, 1);
        queries.insert(queries.end(), q.begin(), q.end());
    }
    if (APIRET rc = sendRaw(queries, -1, kAnswerTimeoutMs)) return rc;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs), [this] {
        using telnet::Answer;
        return !connected_ || !session_.comPortAgreed() ||
               (session_.answers(Answer::BaudRate) && session_.answers(Answer::DataSize) &&
                session_.answers(Answer::Parity) && session_.answers(Answer::StopSize));
    });
    return NO_ERROR;
}

void NetworkDevice::receiveLoop() {
    std::vector<uint8_t> chunk(kReceiveChunk);
    telnet::Bytes reply;
    for (;;) {
        {
            // A full buffer stops the reading: TCP then holds the server back.
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] {
                return received_.size() - receivedHead_ < kReceiveLimit || signalled(stopFd_);
            });
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) return;
        ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break; // the server closed, or the network failed
        reply.clear();
        {
            std::lock_guard lock(mutex_);
            if (receivedHead_ > 0 && receivedHead_ == received_.size()) {
                received_.clear();
                receivedHead_ = 0;
            }
            const auto* bytes = chunk.data();
            if (rfc2217_)
                session_.receive(bytes, static_cast<size_t>(n), received_, reply);
            else
                received_.insert(received_.end(), bytes, bytes + n);
            updateReady();
        }
        changed_.notify_all();
        if (!reply.empty()) sendRaw(reply, stopFd_, kAnswerTimeoutMs);
    }
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
        updateReady();
    }
    changed_.notify_all();
}

void NetworkDevice::updateReady() {
    const bool ready = receivedHead_ < received_.size() || !connected_;
    if (readyFd_ < 0 || ready == readySignalled_) return;
    uint64_t v = 1;
    [[maybe_unused]] ssize_t n =
        ready ? ::write(readyFd_, &v, sizeof v) : ::read(readyFd_, &v, sizeof v);
    readySignalled_ = ready;
}

void NetworkDevice::close() {
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
        // Under the lock: a receiver about to wait for room sees the signal
        // or gets the notification, never neither.
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    if (receiver_.joinable()) receiver_.join();
    for (int* fd : {&stopFd_, &readyFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    ::close(fd_);
}

bool NetworkDevice::connected() {
    std::lock_guard lock(mutex_);
    return connected_;
}

APIRET NetworkDevice::sendRaw(const telnet::Bytes& bytes, int wakeFd, int timeoutMs) {
    std::lock_guard lock(writeMutex_);
    uint32_t done = 0;
    return fdWrite(fd_, bytes.data(), static_cast<uint32_t>(bytes.size()), &done, wakeFd, timeoutMs,
                   FdKind::Socket);
}

size_t NetworkDevice::takeReceived(uint8_t* out, size_t count) {
    size_t n = std::min(count, received_.size() - receivedHead_);
    if (n > 0) std::memcpy(out, received_.data() + receivedHead_, n); // data() may be null
    receivedHead_ += n;
    updateReady();
    // Compact once the taken part is most of the buffer.
    if (receivedHead_ > kReceiveChunk && receivedHead_ * 2 > received_.size()) {
        received_.erase(received_.begin(), received_.begin() + static_cast<long>(receivedHead_));
        receivedHead_ = 0;
    }
    return n;
}

void NetworkDevice::discardReceived() {
    {
        std::lock_guard lock(mutex_);
        received_.clear();
        receivedHead_ = 0;
        updateReady();
    }
    changed_.notify_all();
}

APIRET NetworkDevice::read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) {
    *done = 0;
    const DCBINFO d = dcb();
    const ReadMode mode = readModeOf(d);
    const auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs(d));
    auto* out = static_cast<uint8_t*>(buffer);
    std::unique_lock lock(mutex_);
    for (;;) {
        size_t n = takeReceived(out + *done, count - *done);
        *done += static_cast<uint32_t>(n);
        if (n > 0) changed_.notify_all(); // room for the receiver again
        if (*done == count || (*done > 0 && mode != ReadMode::AllOrTimeout)) return NO_ERROR;
        if (!connected_) return *done > 0 ? APIRET{NO_ERROR} : APIRET{ERROR_GEN_FAILURE};
        if (mode == ReadMode::NoWait || Clock::now() >= deadline) return NO_ERROR;
        // Waits in short steps so that a DosClose of the handle ends the wait.
        changed_.wait_until(
            lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(kWakeCheckMs)));
        if (signalled(wakeFd)) return *done > 0 ? APIRET{NO_ERROR} : APIRET{ERROR_INVALID_HANDLE};
    }
}

APIRET NetworkDevice::write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) {
    *done = 0;
    if (!connected()) return ERROR_BROKEN_PIPE;
    const auto* p = static_cast<const uint8_t*>(buffer);
    const int timeoutMs = writeTimeoutMs(dcb());
    std::lock_guard lock(writeMutex_);
    if (!rfc2217_) return fdWrite(fd_, p, count, done, wakeFd, timeoutMs, FdKind::Socket);
    telnet::Bytes wire;
    telnet::escape(p, count, wire);
    uint32_t sent = 0;
    APIRET rc = fdWrite(fd_, wire.data(), static_cast<uint32_t>(wire.size()), &sent, wakeFd,
                        timeoutMs, FdKind::Socket);
    if (sent == wire.size()) {
        *done = count;
    } else {
        // The data bytes whose wire form went out whole.
        uint32_t wireAt = 0;
        while (*done < count && wireAt + (p[*done] == telnet::kIAC ? 2u : 1u) <= sent)
            wireAt += p[(*done)++] == telnet::kIAC ? 2u : 1u;
    }
    return rc;
}

APIRET NetworkDevice::peek(void* buffer, uint32_t size, uint32_t* bytesRead, AVAILDATA* avail,
                           uint32_t* state) {
    std::lock_guard lock(mutex_);
    const size_t waiting = received_.size() - receivedHead_;
    const uint32_t copied = buffer ? static_cast<uint32_t>(std::min<size_t>(size, waiting)) : 0;
    if (copied) std::memcpy(buffer, received_.data() + receivedHead_, copied);
    const uint16_t shown = static_cast<uint16_t>(std::min<size_t>(waiting, 0xFFFF));
    if (avail) *avail = AVAILDATA{shown, shown};
    if (bytesRead) *bytesRead = copied;
    // Bytes still waiting keep the port connected until they have been read.
    if (state) *state = waiting > 0 || connected_ ? NP_STATE_CONNECTED : NP_STATE_CLOSING;
    return NO_ERROR;
}

APIRET NetworkDevice::command(uint8_t command, const uint8_t* value, size_t n) {
    if (!rfc2217_) return NO_ERROR;
    const telnet::Answer answer = telnet::answerOf(command, n > 0 ? value[0] : 0);
    const size_t slot = static_cast<size_t>(answer);
    std::lock_guard commandLock(commandMutex_);
    uint32_t before = 0;
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return ERROR_BROKEN_PIPE;
        if (!session_.comPortAgreed()) return NO_ERROR; // a plain Telnet server
        if (answer != telnet::Answer::Count) before = session_.answers(answer);
    }
    if (APIRET rc = sendRaw(telnet::comPortCommand(command, value, n), stopFd_, kAnswerTimeoutMs))
        return rc;
    // A server that once left a kind of command unanswered (ser2net cannot
    // set the modem lines of a pty) is not waited for again: the command
    // still goes out, and the caller is not held up.
    if (answer == telnet::Answer::Count || unanswered_[slot]) return NO_ERROR;
    std::unique_lock lock(mutex_);
    const bool answered = changed_.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs), [&] {
        return session_.answers(answer) != before || !connected_;
    });
    if (!connected_) return ERROR_BROKEN_PIPE;
    // While the receive buffer is full the answer may wait unread behind the
    // data: that says nothing of the server.
    if (!answered && received_.size() - receivedHead_ < kReceiveLimit) unanswered_[slot] = true;
    return NO_ERROR;
}

} // namespace os::detail
