// A privileged program ignores the environment. The kernel starts a setuid
// program in secure-execution mode (AT_SECURE); the library then reads none
// of its variables, so an unprivileged caller cannot choose the device or
// the pipe directory of a setuid dialer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Environment = std::vector<std::string>;

uid_t nobody() {
    const passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// Runs the probe with exactly env, and gives its "key=value" lines.
std::map<std::string, std::string> runProbe(const std::string& exe, const Environment& env) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    std::map<std::string, std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        size_t eq = line.find('=');
        if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return lines;
}

TEST(SecureEnvironment, SetuidProgramIgnoresTheVariables) {
    if (geteuid() != 0) GTEST_SKIP() << "making a setuid copy needs root";
    // Beside the probe in the build tree: /tmp may be mounted nosuid.
    std::string dir = std::filesystem::path(ENVIRONMENT_PROBE).parent_path() / "setuid-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{dir};
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID) GTEST_SKIP() << dir << " is on a nosuid file system";
    const std::string copy = dir + "/probe";
    std::filesystem::copy_file(ENVIRONMENT_PROBE, copy);
    ASSERT_EQ(::chown(copy.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);

    const std::string ownDir = "/tmp/comport-pipes-" + std::to_string(nobody()) + "/x";
    struct Case {
        Environment env;
        const char* com1; // as the unprivileged probe sees it
        const char* pipe; // likewise
    } cases[] = {
        {{"COMPORT_DEVICE_COM1=/dev/planted", "COMPORT_PIPE_DIR=/planted",
          "XDG_RUNTIME_DIR=/run/planted"},
         "/dev/planted",
         "/planted/x"},
        {{"XDG_RUNTIME_DIR=/run/planted"}, "/dev/ttyS0", "/run/planted/comport-pipes/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipe);
        // The same binary, not privileged, takes the variables: the probe
        // would show them.
        auto plain = runProbe(ENVIRONMENT_PROBE, c.env);
        EXPECT_EQ(plain["secure"], "0");
        EXPECT_EQ(plain["COM1"], c.com1);
        EXPECT_EQ(plain["\\PIPE\\x"], c.pipe);

        auto privileged = runProbe(copy, c.env);
        ASSERT_EQ(privileged["secure"], "1") << "the kernel did not mark the start secure";
        EXPECT_EQ(privileged["COM1"], "/dev/ttyS0");
        EXPECT_EQ(privileged["\\PIPE\\x"], ownDir);
    }
}

} // namespace
