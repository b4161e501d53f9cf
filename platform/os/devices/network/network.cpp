// The connection of a network port: the name, the connect, the receiver
// thread, reads, writes and the Com Port Control commands.
//
// Lock order: commandMutex_ first, then wireMutex_ or mutex_; dataMutex_
// before wireMutex_; no other lock is taken while mutex_, wireMutex_ or
// stateMutex_ is held, and no one waits on the socket while holding one.
#include "network.h"

#include "io/device.h"
#include "io/device_kinds.h"
#include "io/fd_io.h"
#include "io/names.h"
#include "services/errors.h"
#include "services/guarded.h"
#include "services/threads.h"
#include "services/trace.h"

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
constexpr int kWakeCheckMs = 20;         // how often a waiting call looks at the wake signal
constexpr size_t kWirePiece = 64 * 1024; // a data write escapes and sends this much at a time
constexpr size_t kPendingReserve = 64;   // room for the rest of any command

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

int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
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
    std::unique_ptr<NetworkDevice> device;
    try {
        device = std::make_unique<NetworkDevice>(fd, address.rfc2217, name);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (APIRET rc = device->start()) {
        device->close();
        return rc;
    }
    out = std::move(device);
    return NO_ERROR;
}

namespace {

// DosOpen and OsQueryNameKind know a network port by this entry alone.
[[maybe_unused]] const bool registered = registerNamedKind(
    {"a network port", [](const std::string& name) { return isNetworkName(name); }, openNetwork,
     OS_DEVICE_NETWORK});

} // namespace

NetworkDevice::NetworkDevice(int fd, bool rfc2217, std::string name)
    : fd_(fd), rfc2217_(rfc2217), name_(std::move(name)) {}

NetworkDevice::~NetworkDevice() {
    if (receiver_.joinable()) close();
}

APIRET NetworkDevice::start() {
    stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    readyFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd_ < 0 || readyFd_ < 0) return fromErrno(errno);
    telnet::Bytes opening;
    try {
        // Room for everything the receiver may hold, so that it never
        // allocates while it works.
        received_.reserve(kReceiveLimit + kReceiveChunk);
        pending_.reserve(kPendingReserve);
        if (rfc2217_) opening = session_.start();
        receiver_ = std::thread([this] { receiveLoop(); });
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!rfc2217_) return NO_ERROR;

    const auto began = Clock::now();
    if (APIRET rc = sendUnit(opening, began + std::chrono::milliseconds(kAnswerTimeoutMs), -1))
        return rc;
    {
        // A server that never settles the option is taken as refusing it:
        // the port then carries data and makes no line requests.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs),
                          [this] { return session_.negotiationSettled() || !connected_; });
        if (!connected_) return ERROR_BROKEN_PIPE;
        if (!session_.comPortAgreed()) {
            if (traceActive.load(std::memory_order_relaxed))
                traceNetwork(name_ + ": COM-PORT-OPTION " +
                             (session_.comPortRefused() ? "refused" : "not settled in time") +
                             ": data only");
            return NO_ERROR;
        }
    }
    // Every modem-line change reported (the mask also admits the change
    // bits, so that lines all going off is still reported); then the
    // server's current line settings, so that a get right after the open
    // reports them. A server that does not answer the queries within 500 ms
    // is not waited for: its settings stay unknown until it answers or a
    // set of ours goes out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    command(telnet::kSetModemStateMask, 0xFF, deadline);
    const uint8_t queryRate[4] = {0, 0, 0, 0};
    telnet::Bytes queries = telnet::comPortCommand(telnet::kSetBaudRate, queryRate, 4);
    for (uint8_t c : {telnet::kSetDataSize, telnet::kSetParity, telnet::kSetStopSize}) {
        const uint8_t query = 0;
        const telnet::Bytes q = telnet::comPortCommand(c, &query, 1);
        queries.insert(queries.end(), q.begin(), q.end());
    }
    const auto queryDeadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    if (APIRET rc = sendUnit(queries, queryDeadline, -1)) return rc;
    std::unique_lock lock(mutex_);
    const bool answered = changed_.wait_until(lock, queryDeadline, [this] {
        using telnet::Answer;
        return !connected_ || !session_.comPortAgreed() ||
               (session_.answers(Answer::BaudRate) && session_.answers(Answer::DataSize) &&
                session_.answers(Answer::Parity) && session_.answers(Answer::StopSize));
    });
    if (traceActive.load(std::memory_order_relaxed))
        traceNetwork(name_ + ": line settings queried: " +
                     (answered ? "answered"
                               : "no full answer in " + std::to_string(kAnswerTimeoutMs) +
                                     " ms (unknown until answered or set)"));
    return NO_ERROR;
}

void NetworkDevice::receiveChunk(const uint8_t* bytes, size_t n, telnet::Bytes& reply) {
    std::string change;
    {
        std::lock_guard lock(mutex_);
        if (receivedHead_ > 0 && receivedHead_ == received_.size()) {
            received_.clear();
            receivedHead_ = 0;
        }
        if (rfc2217_) {
            const std::string before = session_.optionsText();
            session_.receive(bytes, n, received_, reply);
            if (traceActive.load(std::memory_order_relaxed) && session_.optionsText() != before)
                change = session_.optionsText();
        } else {
            received_.insert(received_.end(), bytes, bytes + n);
        }
        updateReady();
    }
    changed_.notify_all();
    if (!change.empty()) traceNetwork(name_ + ": options now " + change);
}

void NetworkDevice::receiveLoop() {
    std::vector<uint8_t> chunk;
    telnet::Bytes reply;
    try {
        chunk.resize(kReceiveChunk);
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
            receiveChunk(chunk.data(), static_cast<size_t>(n), reply);
            if (!reply.empty())
                sendUnit(reply, Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs),
                         stopFd_);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for the server's negotiation: the connection ends
        // as if the network had failed; nothing is taken half-read.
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

// ---- Writing -------------------------------------------------------------

APIRET NetworkDevice::pushNow(const uint8_t* p, size_t n, size_t& sent) {
    sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL: a server that has gone gives EPIPE, never SIGPIPE.
        const ssize_t k = ::send(fd_, p + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) {
            sent += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return NO_ERROR;
        return fromErrno(k < 0 ? errno : EPIPE);
    }
    return NO_ERROR;
}

APIRET NetworkDevice::pushPending() {
    if (pending_.empty()) return NO_ERROR;
    size_t sent = 0;
    APIRET rc = pushNow(pending_.data(), pending_.size(), sent);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(sent));
    return rc;
}

APIRET NetworkDevice::waitForRoom(int timeoutMs, int wakeFd) {
    switch (waitFd(fd_, POLLOUT, timeoutMs, wakeFd)) {
    case WaitResult::Ready:
        return NO_ERROR;
    case WaitResult::Timeout:
        markStalled();
        return ERROR_TIMEOUT;
    case WaitResult::Woken:
        return ERROR_INVALID_HANDLE;
    case WaitResult::Error:
        break;
    }
    return ERROR_GEN_FAILURE;
}

void NetworkDevice::markStalled() {
    stalledAt_.store(bytesAcknowledged(fd_), std::memory_order_relaxed);
    stalled_.store(true, std::memory_order_release);
}

bool NetworkDevice::stalled() {
    if (!stalled_.load(std::memory_order_acquire)) return false;
    if (bytesAcknowledged(fd_) == stalledAt_.load(std::memory_order_relaxed)) return true;
    stalled_.store(false, std::memory_order_relaxed); // the server takes data again
    return false;
}

APIRET NetworkDevice::sendUnit(const telnet::Bytes& unit, Clock::time_point deadline, int wakeFd) {
    uint64_t mine = 0; // the serial of our rest in pending_, once the unit is cut
    for (;;) {
        {
            std::lock_guard lock(wireMutex_);
            if (APIRET rc = pushPending()) return rc;
            if (mine != 0 && (pending_.empty() || pendingSerial_ != mine)) return NO_ERROR;
            if (mine == 0 && pending_.empty()) {
                size_t sent = 0;
                if (APIRET rc = pushNow(unit.data(), unit.size(), sent)) return rc;
                if (sent == unit.size()) return NO_ERROR;
                if (sent > 0) {
                    // Begun: its rest goes out before any other byte, by us or
                    // by whichever write comes next.
                    pending_.assign(unit.begin() + static_cast<long>(sent), unit.end());
                    mine = ++pendingSerial_;
                }
            }
        }
        if (APIRET rc = waitForRoom(msUntil(deadline), wakeFd)) return rc;
    }
}

// Data in pieces of kWirePiece escaped bytes, with no copy of the whole
// buffer. done counts the data bytes whose wire form went out, or whose
// second IAC waits in pending_ for the next write to finish.
APIRET NetworkDevice::writeTelnet(const uint8_t* p, uint32_t count, uint32_t* done, int wakeFd,
                                  int timeoutMs) {
    std::unique_ptr<uint8_t[]> wire(new (std::nothrow) uint8_t[kWirePiece]);
    if (!wire) return ERROR_NOT_ENOUGH_MEMORY;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    size_t at = *done, wireAt = 0, wireEnd = 0;
    while (at < count) {
        if (wireAt == wireEnd) {
            wireAt = 0;
            telnet::escapeInto(p + at, count - at, wire.get(), kWirePiece, wireEnd);
        }
        bool progressed = false;
        {
            std::unique_lock lock(wireMutex_);
            // Requests go first: a data write lets every command waiting for
            // the line have it.
            while (commandsSending_ > 0) {
                wireFree_.wait_for(lock, std::chrono::milliseconds(kWakeCheckMs));
                if (signalled(wakeFd)) return ERROR_INVALID_HANDLE;
            }
            if (APIRET rc = pushPending()) return rc;
            if (pending_.empty()) {
                size_t sent = 0;
                const APIRET rc = pushNow(wire.get() + wireAt, wireEnd - wireAt, sent);
                progressed = sent > 0;
                while (sent > 0) {
                    const size_t length = p[at] == telnet::kIAC ? 2 : 1;
                    if (length > sent) { // half an escaped IAC: the rest is due first
                        pending_.push_back(telnet::kIAC);
                        ++pendingSerial_;
                        sent = length;
                    }
                    sent -= length;
                    wireAt += length;
                    *done = static_cast<uint32_t>(++at);
                }
                if (rc) return rc;
            }
        }
        if (progressed) continue;
        if (APIRET rc = waitForRoom(timeoutMs < 0 ? -1 : msUntil(deadline), wakeFd)) return rc;
    }
    return NO_ERROR;
}

APIRET NetworkDevice::write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) {
    *done = 0;
    if (!connected()) return ERROR_BROKEN_PIPE;
    const auto* p = static_cast<const uint8_t*>(buffer);
    const int timeoutMs = writeTimeoutMs(dcb());
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // One data write at a time, each waiting its turn within its own bound.
    std::unique_lock data(dataMutex_, std::defer_lock);
    while (!data.try_lock_for(std::chrono::milliseconds(kWakeCheckMs))) {
        if (signalled(wakeFd)) return ERROR_INVALID_HANDLE;
        if (timeoutMs >= 0 && Clock::now() >= deadline) return ERROR_TIMEOUT;
    }
    const int left = timeoutMs < 0 ? -1 : msUntil(deadline);
    if (!rfc2217_) return fdWrite(fd_, p, count, done, wakeFd, left, FdKind::Socket);
    return writeTelnet(p, count, done, wakeFd, left);
}

APIRET NetworkDevice::command(uint8_t command, const uint8_t* value, size_t n,
                              Clock::time_point deadline) {
    if (!rfc2217_) return NO_ERROR;
    const telnet::Answer answer = telnet::answerOf(command, n > 0 ? value[0] : 0);
    const size_t slot = static_cast<size_t>(answer);
    const auto began = Clock::now();
    const bool tracing = traceActive.load(std::memory_order_relaxed);
    auto trace = [&](const std::string& outcome) {
        if (tracing)
            traceNetwork(name_ + ": " + telnet::describeCommand(command, value, n) + " -> " +
                         outcome + " (" + std::to_string(msSince(began)) + " ms)");
    };
    // Once the server has stopped taking data, nothing is waited for.
    const bool stalledServer = stalled();
    std::unique_lock commandLock(commandMutex_, std::defer_lock);
    if (stalledServer ? !commandLock.try_lock() : !commandLock.try_lock_until(deadline)) {
        trace("gave up: another command held the line");
        return ERROR_TIMEOUT;
    }
    uint32_t before = 0;
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return ERROR_BROKEN_PIPE;
        if (!session_.comPortAgreed()) return NO_ERROR; // a plain Telnet server
        if (answer != telnet::Answer::Count) before = session_.answers(answer);
    }
    APIRET rc;
    {
        {
            std::lock_guard lock(wireMutex_);
            ++commandsSending_;
        }
        rc = sendUnit(telnet::comPortCommand(command, value, n),
                      stalledServer ? Clock::now() : deadline, stopFd_);
        {
            std::lock_guard lock(wireMutex_);
            --commandsSending_;
        }
        wireFree_.notify_all();
    }
    if (rc != NO_ERROR) {
        trace(rc == ERROR_TIMEOUT ? "gave up: the server takes no data"
                                  : "not sent: error " + std::to_string(rc));
        return rc;
    }
    // A server that once left a kind of command unanswered (ser2net cannot
    // set the modem lines of a pty) is not waited for again: the command
    // still goes out, and the caller is not held up.
    if (answer == telnet::Answer::Count || unanswered_[slot] || stalledServer) {
        trace("sent, no answer awaited");
        return NO_ERROR;
    }
    const uint64_t ackedBefore = bytesAcknowledged(fd_);
    std::unique_lock lock(mutex_);
    // An answer given up behind a full receive buffer: while it is full
    // again, later answers wait behind the same data, and are not waited for.
    const auto full = [this] { return received_.size() - receivedHead_ >= kReceiveLimit; };
    const bool behind = answersBehindData_;
    if (behind && full()) {
        lock.unlock();
        trace("sent, no answer awaited (the receive buffer is still full)");
        return NO_ERROR;
    }
    changed_.wait_until(lock, deadline, [&] {
        return session_.answers(answer) != before || !connected_ || (behind && full());
    });
    const bool answered = session_.answers(answer) != before;
    if (!connected_) return ERROR_BROKEN_PIPE;
    const uint32_t got = session_.lastValue(answer);
    // While the receive buffer is full the answer may wait unread behind the
    // data: that says nothing of the server.
    const bool bufferFull = full();
    answersBehindData_ = !answered && bufferFull;
    lock.unlock();
    if (answered) {
        trace("answered " + std::to_string(got));
        return NO_ERROR;
    }
    if (behind && bufferFull) { // ended early: says nothing of the server either
        trace("gave up: the receive buffer is full again");
        return NO_ERROR;
    }
    // Nothing of ours taken while we waited, with bytes waiting for it: the
    // server has stopped reading.
    if (bytesAcknowledged(fd_) == ackedBefore && bytesOutstanding(fd_) > 0) {
        markStalled();
        trace("gave up: no answer in time, and the server takes no data");
        return NO_ERROR;
    }
    if (!bufferFull) unanswered_[slot] = true;
    trace(bufferFull ? "gave up: no answer in time (the receive buffer is full)"
                     : "gave up: no answer in time; this kind is not waited for again");
    return NO_ERROR;
}

} // namespace os::detail

using namespace os::detail;

extern "C" APIRET OsQueryNetworkAddress(const char* name, char* host, uint32_t hostSize,
                                        uint32_t* port) {
    suspensionPoint();
    if (!name || !host || hostSize == 0) return ERROR_INVALID_PARAMETER;
    host[0] = '\0';
    return guarded([&] {
        std::string address = name;
        if (!isNetworkName(address)) { // a name mapped to an address, as DosOpen reads it
            ResolvedName target;
            if (APIRET rc = resolveName(name, target)) return rc;
            if (target.isPipe || target.driver || !isNetworkName(target.path))
                return APIRET{ERROR_NOT_SUPPORTED};
            address = target.path;
        }
        NetworkAddress parsed;
        if (APIRET rc = parseNetworkName(address, parsed)) return rc;
        if (parsed.host.size() >= hostSize) return APIRET{ERROR_INVALID_PARAMETER};
        std::memcpy(host, parsed.host.c_str(), parsed.host.size() + 1);
        if (port) *port = static_cast<uint32_t>(std::stoul(parsed.port));
        return APIRET{NO_ERROR};
    });
}
