/*
 * Plays the far end of a pipe name with a real Unix-domain socket, and supplies the temporary
 * directory such a socket lives in. The constructor makes the directories, binds and listens, so a
 * client can connect before the test calls accept; write, read and drain then work on the one
 * accepted connection. Listener and connection are separate descriptors, closed independently,
 * with -1 for closed.
 */
#include "unix_socket_peer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "comport-test-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so templ holds the real name
    // afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload reports failure through ec, so a file that cannot be removed does
    // not throw out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Creates the missing directories above path as 0755 whatever the umask: a
// pipe directory that group or others may write is refused by the library.
void createParents(const std::string& path) {
    namespace fs = std::filesystem;
    // Noted before anything is created, because afterwards nothing shows which directories are
    // new. Those that existed already keep their modes.
    std::vector<fs::path> missing;
    for (fs::path p = fs::path(path).parent_path(); !p.empty() && !fs::exists(p);
         p = p.parent_path())
        missing.push_back(p);
    fs::create_directories(fs::path(path).parent_path());
    // Set explicitly, since the umask has been applied to the modes that create_directories gave.
    for (const fs::path& p : missing)
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

} // namespace

UnixSocketPeer::UnixSocketPeer(const std::string& path) : path_(path) {
    createParents(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes; a path
    // exactly as long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0)
        throw std::runtime_error("bind/listen failed: " + path);
}

UnixSocketPeer::~UnixSocketPeer() {
    closeConnection();
    closeListener();
    ::unlink(path_.c_str());
}

bool UnixSocketPeer::accept(std::chrono::milliseconds timeout) {
    // A held connection is kept, so repeated calls are harmless. To take a second client, call
    // closeConnection first.
    if (conn_ >= 0) return true;
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
}

void UnixSocketPeer::write(const void* bytes, size_t count) {
    auto p = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        // MSG_NOSIGNAL turns a write to a departed client into an EPIPE error, which throws below;
        // otherwise SIGPIPE would end the whole test program.
        ssize_t n = ::send(conn_, p, count, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("socket peer write failed");
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
}

std::vector<uint8_t> UnixSocketPeer::read(size_t count, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{conn_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        uint8_t buf[65536];
        ssize_t n = ::recv(conn_, buf, std::min(sizeof buf, count - out.size()), 0);
        // Zero means that the client closed its end: what came before is returned without waiting
        // for the deadline.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Ends after a silence of the given length, counted anew from each chunk, or at once when the
// client has closed.
std::vector<uint8_t> UnixSocketPeer::drain(std::chrono::milliseconds quiet) {
    std::vector<uint8_t> out;
    for (;;) {
        pollfd pfd{conn_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0) break;
        uint8_t buf[65536];
        ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void UnixSocketPeer::closeConnection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
}

void UnixSocketPeer::closeListener() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

} // namespace testsupport
