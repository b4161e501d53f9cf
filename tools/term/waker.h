// Wakes the terminal's loop when the port has input, without a timer: a
// thread of its own sleeps in OsWaitReadable on the handle the class lends,
// which also sees bytes the class's reader thread has already taken, and
// makes fd() readable. It waits once per arm(), so the loop sees one wake-up
// per batch and the thread never spins ahead of it.
#pragma once

#include <comport_os.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tool {

class PortWaker {
  public:
    explicit PortWaker(HFILE handle); // armed
    // stop() and join(); the handle must be closed (or the port have input)
    // for a wait under way to end.
    ~PortWaker();
    PortWaker(const PortWaker&) = delete;
    PortWaker& operator=(const PortWaker&) = delete;

    int fd() const { return pipe_[0]; }
    // Empties fd() and lets the thread wait again.
    void arm();
    // Waits no more; a wait under way ends when the handle is closed.
    void stop();
    void join();

  private:
    void run();

    HFILE handle_;
    int pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool armed_ = true;     // under mutex_
    bool stopping_ = false; // under mutex_
    std::thread thread_;
};

} // namespace tool
