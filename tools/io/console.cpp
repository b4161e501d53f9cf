#include "io/console.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace tool {

namespace {

// tcsetattr and write are async-signal-safe, so the handler may restore
// the keyboard and wake the loop itself. The handler may run on any thread
// (the virtual modem's, a sender's), so the flags are lock-free atomics,
// not just volatile.
termios gSavedTermios;
std::atomic<int> gTermiosSaved{0};
std::atomic<int> gSignal{0};
std::atomic<int> gRaw{0};
static_assert(std::atomic<int>::is_always_lock_free);
int gSignalPipe[2] = {-1, -1};

void restoreTerminal() {
    if (gTermiosSaved) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTermios);
}

extern "C" void onSignal(int sig) {
    restoreTerminal();
    if (gSignal.exchange(sig) != 0) _exit(128 + sig);
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void installSignalHandlers() {
    // A poll that waits for nothing, made while no handler of ours is in
    // place. ThreadSanitizer (GCC 12's runtime) builds a thread's signal
    // state on its first blocking call without guarding against a signal in
    // that window: one that lands there is dropped, and the wait it should
    // end goes on. Built now, that state is there before any signal counts.
    ::poll(nullptr, 0, 0);
    if (gSignalPipe[0] < 0) {
        if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) gSignalPipe[0] = gSignalPipe[1] = -1;
        std::atexit(restoreTerminal);
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a signal also interrupts what waits
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

int signalFd() {
    return gSignalPipe[0];
}

int pendingSignal() {
    return gSignal;
}

RawKeyboard::RawKeyboard() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &gSavedTermios) != 0) return;
    gTermiosSaved = 1;
    termios raw = gSavedTermios;
    cfmakeraw(&raw);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    gRaw = 1;
}

RawKeyboard::~RawKeyboard() {
    restoreTerminal();
    gTermiosSaved = 0;
    gRaw = 0;
}

bool keyboardIsRaw() {
    return gRaw != 0;
}

const char* lineEnd() {
    return gRaw ? "\r\n" : "\n";
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void say(const std::string& text) {
    const std::string line = "comport: " + text + lineEnd();
    writeAll(STDERR_FILENO, line.data(), line.size());
}

} // namespace tool
