/*
 * A thread turns the blocking wait on a port handle into a readable pipe end that a loop can poll.
 * Each arm() drains the pipe and sets armed_, which run() clears before one OsWaitReadable and one
 * byte written. stop() sets a flag seen only between waits.
 */
#include "term/waker.h"

#include <comport_os.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace tool {

PortWaker::PortWaker(HFILE handle) : handle_(handle) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

PortWaker::~PortWaker() {
    stop();
    join();
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

void PortWaker::arm() {
    char buffer[64];
    // Drained before armed_ is set: the other order could swallow the byte of the new wait and
    // lose its wake-up.
    while (::read(pipe_[0], buffer, sizeof buffer) > 0) {
    }
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    wake_.notify_one();
}

void PortWaker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
}

void PortWaker::join() {
    if (thread_.joinable()) thread_.join();
}

void PortWaker::run() {
    pthread_setname_np(pthread_self(), "term-wake"); // for ps and the tests
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return armed_ || stopping_; });
            if (stopping_) return;
            armed_ = false;
        }
        const APIRET rc = OsWaitReadable(handle_, SEM_INDEFINITE_WAIT);
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(pipe_[1], &byte, 1);
        if (rc == ERROR_INVALID_HANDLE) return; // closed: nothing more will come
    }
}

} // namespace tool
