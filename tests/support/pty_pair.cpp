/*
 * Wraps a pty pair from openpty and plays the peer on its master side. Writes go out in full or
 * throw; the two readers collect bytes until a count, a deadline or a silence ends them. Both
 * descriptors stay open until closed by name or by the destructor, and -1 marks a closed one, so
 * closing twice does nothing.
 */
#include "pty_pair.h"

#include <cerrno>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

PtyPair::PtyPair() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    slavePath_ = name;
    // The master side is the peer's raw byte stream.
    termios t{};
    if (tcgetattr(master_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
    }
}

PtyPair::~PtyPair() {
    closeMaster();
    closeSlave();
}

void PtyPair::closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

void PtyPair::closeSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
}

void PtyPair::write(const void* bytes, size_t count) {
    auto p = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        ssize_t n = ::write(master_, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Matters only if a caller has made the master non-blocking: waits up to 100 ms for
            // room, then tries again.
            if (errno == EAGAIN) {
                pollfd pfd{master_, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
                continue;
            }
            throw std::runtime_error("pty master write failed");
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
}

std::vector<uint8_t> PtyPair::read(size_t count, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{master_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        uint8_t buf[65536];
        // Takes no more than is missing, so bytes beyond count stay queued for the next read or
        // drain.
        size_t want = std::min(sizeof buf, count - out.size());
        ssize_t n = ::read(master_, buf, want);
        // Ends early with what has come: reading a master whose slave side is fully closed fails
        // on Linux.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The wait starts anew after each chunk, so this ends after a silence of that length, not after a
// fixed total. With 100 ms, chunks 80 ms apart are all collected.
std::vector<uint8_t> PtyPair::drain(std::chrono::milliseconds quiet) {
    std::vector<uint8_t> out;
    for (;;) {
        pollfd pfd{master_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0) break;
        uint8_t buf[65536];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

} // namespace testsupport
