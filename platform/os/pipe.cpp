// Named pipes: Unix-domain stream sockets, connected to (never created).
//
// DosPeekNPipe reports the bytes waiting and the state: connected while the
// peer is there, and also while bytes it sent before it went are still
// waiting, so that they are read rather than lost; closing once the peer has
// gone and nothing is left. Flushing input discards the waiting bytes;
// flushing output has nothing to do (what was sent is with the peer); the
// serial requests have no meaning for a pipe.
#include "driver_model.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace os::detail {

namespace {

class SocketDevice final : public Device {
  public:
    explicit SocketDevice(int fd) : fd_(fd) {}
    APIRET read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) override {
        // A pipe read waits for data (or the peer's end) without limit;
        // DosClose ends the wait.
        return fdRead(fd_, buffer, count, done, wakeFd, ReadMode::AnyOrTimeout, -1, FdKind::Socket);
    }
    APIRET write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) override {
        return fdWrite(fd_, buffer, count, done, wakeFd, -1, FdKind::Socket);
    }
    APIRET ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax, void* data,
                 uint32_t dataMax) override;
    APIRET peek(void* buffer, uint32_t size, uint32_t* bytesRead, AVAILDATA* avail,
                uint32_t* state) override;
    void close() override {
        ::close(fd_);
        fd_ = -1;
    }

  private:
    uint32_t waitingBytes() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    bool peerGone() const;
    void discardWaiting();

    int fd_;
};

bool SocketDevice::peerGone() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return true;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void SocketDevice::discardWaiting() {
    char sink[4096];
    while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

APIRET SocketDevice::ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax,
                           void* data, uint32_t dataMax) {
    if (APIRET rc = checkPackets(category, function, param, paramMax, data, dataMax)) return rc;
    if (category != IOCTL_GENERAL) return ERROR_NOT_SUPPORTED;
    if (function == DEV_FLUSHINPUT) discardWaiting();
    static_cast<uint8_t*>(data)[0] = 0;
    return NO_ERROR;
}

APIRET SocketDevice::peek(void* buffer, uint32_t size, uint32_t* bytesRead, AVAILDATA* avail,
                          uint32_t* state) {
    uint32_t waiting = waitingBytes();
    uint32_t copied = 0;
    if (buffer && size > 0 && waiting > 0) {
        ssize_t n = ::recv(fd_, buffer, size, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) copied = static_cast<uint32_t>(n);
    }
    uint16_t shown = static_cast<uint16_t>(waiting > 0xFFFF ? 0xFFFF : waiting);
    if (avail) *avail = AVAILDATA{shown, shown};
    if (bytesRead) *bytesRead = copied;
    // Bytes still waiting keep the pipe connected until they have been read.
    if (state) *state = waiting > 0 || !peerGone() ? NP_STATE_CONNECTED : NP_STATE_CLOSING;
    return NO_ERROR;
}

} // namespace

APIRET connectSocket(const std::string& path, std::unique_ptr<Device>& out) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return ERROR_INVALID_NAME;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Connect without blocking: a server whose backlog is full (it listens
    // but does not accept) makes the pipe busy, and the open fails at once
    // instead of waiting for ever. The connected socket then blocks as usual.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fromErrno(errno);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return err == EAGAIN ? APIRET(ERROR_PIPE_BUSY) : openErrno(err);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    out = std::make_unique<SocketDevice>(fd);
    return NO_ERROR;
}

} // namespace os::detail
