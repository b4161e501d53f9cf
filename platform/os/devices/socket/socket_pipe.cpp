// Named pipes: Unix-domain stream sockets, connected to (never created).
//
// A \PIPE\a\b name is the socket a/b under the pipe directory
// (COMPORT_PIPE_DIR, else $XDG_RUNTIME_DIR/comport-pipes, else
// /tmp/comport-pipes-<euid>). Anyone who may write a directory on that way
// may plant a socket there and listen in, so the walk opens each directory
// without following a symbolic link, accepts only directories that the
// effective user or root owns and that group and others may not write, and
// connects through the descriptor of the last one: no rename or link swapped
// in on the way can redirect it.
//
// DosPeekNPipe reports the bytes waiting and the state: connected while the
// peer is there, and also while bytes it sent before it went are still
// waiting, so that they are read rather than lost; closing once the peer has
// gone and nothing is left. A read waits for data, except the first read
// after a peek or a byte count that reported bytes: that one takes what is
// there and never waits, so a count followed by a read cannot sleep when
// another thread took or flushed the bytes in between. Flushing input
// discards the waiting bytes; flushing output has nothing to do (what was
// sent is with the peer). Of the serial requests only the byte count has a
// meaning for a socket (FIONREAD); the others are refused.
#include "driver_model/driver_model.h"

#include "io/device.h"
#include "io/fd_io.h"
#include "io/names.h"
#include "io/openers.h"
#include "services/environment.h"
#include "services/errors.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace os::detail {

namespace {

std::atomic<PFNPEEKHOOK> peekHook{nullptr};
std::atomic<void*> peekHookContext{nullptr};

class SocketDevice final : public DescriptorDevice, public SerialPort {
  public:
    explicit SocketDevice(int fd) : DescriptorDevice(fd, FdKind::Socket) {}
    APIRET read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) override {
        // A pipe read waits for data (or the peer's end) without limit;
        // DosClose ends the wait. One that follows a count does not wait.
        const ReadMode mode =
            announced_.exchange(false) ? ReadMode::NoWait : ReadMode::AnyOrTimeout;
        return readFd(buffer, count, done, wakeFd, mode, -1);
    }
    APIRET ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax, void* data,
                 uint32_t dataMax) override;
    APIRET peek(void* buffer, uint32_t size, uint32_t* bytesRead, AVAILDATA* avail,
                uint32_t* state) override;
    uint32_t kind() const override { return OS_DEVICE_PIPE; }

  private:
    static const SerialOps kOps;
    uint32_t waitingBytes() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    bool peerGone() const;
    void discardWaiting();

    std::atomic<bool> announced_{false}; // a peek or count reported bytes no read looked for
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

// A socket has no line: it answers the byte count a COM number mapped to it
// is polled with, and the flushes (output has nothing held back to discard).
const SerialOps SocketDevice::kOps{
    .getInQueueCount =
        [](SerialPort& p, size_t& waiting) {
            auto& socket = static_cast<SocketDevice&>(p);
            waiting = socket.waitingBytes();
            if (waiting > 0) socket.announced_.store(true);
            return APIRET{NO_ERROR};
        },
    .flush =
        [](SerialPort& p, SerialQueue queue) {
            if (queue == SerialQueue::Input) static_cast<SocketDevice&>(p).discardWaiting();
            return APIRET{NO_ERROR};
        },
};

APIRET SocketDevice::ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax,
                           void* data, uint32_t dataMax) {
    return serialRequest(kOps, *this, category, function, param, paramMax, data, dataMax);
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
    if (waiting > 0) announced_.store(true);
    if (PFNPEEKHOOK hook = peekHook.load()) hook(shown, peekHookContext.load());
    return NO_ERROR;
}

// The pipe directory. Its final component is checked when it is opened.
std::string pipeDirectory() {
    std::string dir;
    if (const char* set = environmentValue("COMPORT_PIPE_DIR"))
        dir = set;
    else if (const char* run = environmentValue("XDG_RUNTIME_DIR"); run && run[0] == '/')
        dir = std::string(run) + "/comport-pipes";
    else
        dir = "/tmp/comport-pipes-" + std::to_string(::geteuid());
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Opens one directory on the way to a pipe (name relative to at), refusing
// a symbolic link and a directory that someone else could write.
APIRET openTrustedDirectory(int at, const std::string& name, const std::string& shown, Fd& out) {
    Fd dir(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return openErrno(errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return openErrno(errno);
    if (S_ISLNK(st.st_mode))
        return refuse(ERROR_ACCESS_DENIED, shown + " is a symbolic link; not followed");
    if (!S_ISDIR(st.st_mode)) return refuse(ERROR_PATH_NOT_FOUND, shown + " is not a directory");
    const uid_t euid = ::geteuid();
    if (st.st_uid != euid && st.st_uid != 0)
        return refuse(ERROR_ACCESS_DENIED, shown + " belongs to uid " + std::to_string(st.st_uid) +
                                               ", not to uid " + std::to_string(euid) + " or root");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refuse(ERROR_ACCESS_DENIED,
                      shown + " may be written by others (mode " + octal(st.st_mode) + ")");
    out = std::move(dir);
    return NO_ERROR;
}

} // namespace

APIRET resolvePipeName(const char* rest, ResolvedName& out) {
    out.isPipe = true;
    std::string part;
    for (const char* p = rest;; ++p) {
        if (*p == '\\' || *p == '/' || *p == '\0') {
            if (part == "..") return ERROR_INVALID_NAME;
            if (!part.empty() && part != ".") out.pipeParts.push_back(part);
            part.clear();
            if (*p == '\0') break;
        } else {
            part += *p;
        }
    }
    if (out.pipeParts.empty()) return ERROR_INVALID_NAME;
    out.pipeDir = pipeDirectory();
    out.path = out.pipeDir;
    for (const std::string& p : out.pipeParts) {
        if (out.path.back() != '/') out.path += '/';
        out.path += p;
    }
    return NO_ERROR;
}

APIRET openPipeName(const ResolvedName& target, std::unique_ptr<Device>& out) {
    std::string shown = "pipe directory " + target.pipeDir;
    Fd dir;
    if (APIRET rc = openTrustedDirectory(AT_FDCWD, target.pipeDir, shown, dir)) return rc;
    const std::vector<std::string>& parts = target.pipeParts;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        shown += "/" + parts[i];
        Fd next;
        if (APIRET rc = openTrustedDirectory(dir.get(), parts[i], shown, next)) return rc;
        dir = std::move(next);
    }
    const std::string& leaf = parts.back();
    shown += "/" + leaf;
    struct stat st {};
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return openErrno(errno);
    if (S_ISLNK(st.st_mode))
        return refuse(ERROR_ACCESS_DENIED, shown + " is a symbolic link; not followed");
    if (!S_ISSOCK(st.st_mode)) return refuse(ERROR_FILE_NOT_FOUND, shown + " is not a socket");
    // Only the directory's owner can swap the socket for a link before the
    // connect, and the descriptor pins the directory itself.
    return connectSocket("/proc/self/fd/" + std::to_string(dir.get()) + "/" + leaf, out);
}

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
    out.reset(new (std::nothrow) SocketDevice(fd));
    if (!out) {
        ::close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return NO_ERROR;
}

} // namespace os::detail

void OsTestSetPeekHook(PFNPEEKHOOK hook, void* context) {
    using namespace os::detail;
    peekHookContext.store(context);
    peekHook.store(hook);
}
