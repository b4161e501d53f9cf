/*
 * Runs a program with its standard input and output on two pipes and passes bytes between them and
 * the caller. Bytes for the program wait in a buffer until its pipe has room, and its output is
 * read a piece at a time without blocking. The process id and both descriptors go back to -1 once
 * done with, and later calls test for that, so nothing is closed, signalled or reaped twice.
 */
#include "term/transfer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace tool {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Waits for the program's end; one that has not ended 2 s after it was
// asked to (its pipes closed, SIGTERM) is killed, so no wait is unbounded.
int reap(pid_t pid) {
    int status = 0;
    // 200 looks 10 ms apart make up the 2 s.
    for (int i = 0; i < 200; ++i) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return -1;
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

} // namespace

Transfer::Transfer(const std::vector<std::string>& argv) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps the tool's pipe ends out of the program, which would otherwise hold its own
    // input open and never see it end. The copies made by dup2 below do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("cannot make pipes: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) ::close(fd);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // SIGPIPE is ignored here; the program gets it back as it expects.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp returns the error instead of setting errno. The program's pipe ends are closed
    // next either way: a write end left open in the tool would keep readOutput() from seeing the
    // end.
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(in[1]);
        ::close(out[0]);
        error_ = argv[0] + (rc == ENOENT
                                ? std::string(": not found") +
                                      (argv[0] == "sz" || argv[0] == "rz" ? "; install lrzsz" : "")
                                : ": cannot be started (" + std::string(std::strerror(rc)) + ")");
        return;
    }
    // Only the tool's ends become non-blocking; the program's own ends still block.
    toChild_ = in[1];
    fromChild_ = out[0];
    ::fcntl(toChild_, F_SETFL, O_NONBLOCK);
    ::fcntl(fromChild_, F_SETFL, O_NONBLOCK);
}

Transfer::~Transfer() {
    closeFd(toChild_);
    closeFd(fromChild_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        reap(pid_);
    }
}

void Transfer::feed(const char* data, size_t size) {
    toChildBuffer_.append(data, size);
    flushInput();
}

void Transfer::flushInput() {
    while (toChild_ >= 0 && !toChildBuffer_.empty()) {
        const ssize_t n = ::write(toChild_, toChildBuffer_.data(), toChildBuffer_.size());
        if (n > 0) {
            // A short write leaves the rest in front: with 3 of 10 bytes taken, 7 stay for the
            // next try.
            toChildBuffer_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        closeFd(toChild_); // the program has stopped reading: it is ending
        toChildBuffer_.clear();
    }
}

// Reads at most 16384 bytes a call. True also means that nothing is there yet, so an empty result
// is not the end; on false, output() is -1 from then on.
bool Transfer::readOutput(std::string& into) {
    if (fromChild_ < 0) return false;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        closeFd(fromChild_);
        return false;
    }
}

void Transfer::terminate() const {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

// The pipes go first, so that a program blocked on one wakes up and can end. pid_ is cleared
// before the wait, so the destructor cannot signal an id the system may have given to another
// process.
std::string Transfer::finish() {
    closeFd(toChild_);
    closeFd(fromChild_);
    if (pid_ <= 0) return "ended";
    const int status = reap(std::exchange(pid_, -1));
    if (status < 0) return "ended";
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0
                   ? "done"
                   : "failed (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    return "ended by signal " + std::to_string(WTERMSIG(status));
}

} // namespace tool
