/*
 * Finds a program, starts it in a forked child and ends it again: findProgram's full path serves
 * as argv[0] for spawn, and the pid that spawn returns goes to end, which reaps it.
 */
#include "programs.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace benchprog {

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0;;) {
        // On the last entry colon is npos, so the count is still huge and substr takes the rest.
        const size_t colon = dirs.find(':', start);
        const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
}

pid_t spawn(const std::vector<std::string>& argv, int terminal, const std::string& errorFile) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // TIOCSCTTY needs a session leader without a controlling terminal, which setsid makes of the
    // child.
    if (terminal >= 0) {
        ::setsid();
        ::ioctl(terminal, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(terminal, fd);
    } else {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        const int err =
            errorFile.empty() ? null : ::open(errorFile.c_str(), O_WRONLY | O_CREAT, 0600);
        ::dup2(err, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
}

void end(pid_t pid, int sig) {
    // A failed fork's -1 must not reach kill, where it would mean every process that may be
    // signalled.
    if (pid <= 0) return;
    ::kill(pid, sig);
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace benchprog
