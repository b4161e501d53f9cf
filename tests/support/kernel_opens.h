// Every open and close of a device node, as the kernel reports them
// (inotify), whoever made them: what a driver sees. A tty's first open
// raises DTR and RTS and its last close drops them, so the opens and closes
// made while nothing else has the node open are the line pulses a real
// port would show.
#pragma once

#include <cstddef>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace testsupport {

class KernelOpens {
  public:
    // `alreadyOpen`: descriptors of the node that stay open from before (a
    // PtyPair's own slave), not counted as someone else's.
    explicit KernelOpens(const std::string& path, int alreadyOpen = 0)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), base_(alreadyOpen), open_(alreadyOpen) {
        if (fd_ < 0) return;
        // inotify merges an event into an identical one queued just before
        // it (two opens in a row would read as one). A watch on the parent
        // directory as well queues each event twice, under two watches, so
        // that no two in a row are alike; only the node's own are counted.
        node_ = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
        const std::string::size_type slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0)
            inotify_add_watch(fd_, path.substr(0, slash).c_str(), IN_OPEN | IN_CLOSE);
    }
    ~KernelOpens() {
        if (fd_ >= 0) ::close(fd_);
    }
    KernelOpens(const KernelOpens&) = delete;
    KernelOpens& operator=(const KernelOpens&) = delete;

    bool watching() const { return fd_ >= 0 && node_ >= 0; }
    // Opens of the node while no descriptor but the ones from before had it
    // (the line's rises), and closes that left it so (its falls), since the
    // last call.
    struct Counts {
        int opens = 0, closes = 0, rises = 0, falls = 0;
        bool lost = false; // the kernel's queue overflowed: counts unknown
    };
    Counts take() {
        Counts c;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) c.lost = true;
                if (e->wd != node_) continue;
                if (e->mask & IN_OPEN) {
                    ++c.opens;
                    if (open_++ == base_) ++c.rises;
                }
                if (e->mask & IN_CLOSE) {
                    ++c.closes;
                    if (--open_ == base_) ++c.falls;
                }
            }
        }
        return c;
    }

  private:
    int fd_;
    int node_ = -1;
    int base_;
    int open_;
};

} // namespace testsupport
