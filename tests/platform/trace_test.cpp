// The request trace: one line per open, close, read, write and driver
// request, with the name, the path it resolved to, the bytes in hex and the
// result; nothing at all while it is off.
#include "open_name.h"
#include "os_services.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs known exchanges over a pseudo-terminal registered as COM7 and compares the trace they leave
// with what was sent and received. The fixture points a global at its own vector, the hook appends
// to that vector, and the tests pick lines out of it by call name. The hook has to be removed
// before the global is cleared, because it uses the pointer unchecked. The last test needs tracing
// switched on by the environment, so it starts this same program again as a child and reads the
// child's standard error from a temporary file.
extern char** environ;

namespace {

// Links the plain function hook to the running test's fixture; it is set from SetUp to TearDown
// and null otherwise.
std::vector<std::string>* collected = nullptr;

void collect(const char* line, void*) {
    collected->push_back(line);
}

class Trace : public testing::Test {
  protected:
    void SetUp() override {
        collected = &lines;
        ASSERT_EQ(OsRegisterDevicePath("COM7", pty.slavePath().c_str()), NO_ERROR);
    }
    void TearDown() override {
        // Goes first, so that nothing done later in the teardown can reach collect once its target
        // is null.
        OsSetTraceHook(nullptr, nullptr);
        OsRegisterDevicePath("COM7", nullptr);
        collected = nullptr;
    }
    HFILE open(const char* name, APIRET expected = NO_ERROR) {
        HFILE h = 0;
        EXPECT_EQ(testsupport::openName(name, h), expected);
        return h;
    }
    // A session on COM7: open, set 9600 bit/s, write "AT\r", read "OK", close.
    void session() {
        HFILE h = open("COM7");
        // The rate stands low byte first: 0x80 + 0x25 * 256 = 128 + 9472 = 9600. The fifth byte is
        // the fraction and stays 0.
        uint8_t rate[5] = {0x80, 0x25, 0x00, 0x00, 0x00};
        EXPECT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, rate, sizeof rate, nullptr,
                              nullptr, 0, nullptr),
                  NO_ERROR);
        uint32_t done = 0;
        EXPECT_EQ(DosWrite(h, "AT\r", 3, &done), NO_ERROR);
        pty.write("OK");
        uint8_t in[16];
        uint32_t got = 0;
        // A read may succeed with no bytes if the answer has not arrived yet, so it is tried up to
        // 100 times. Each try leaves its own trace line, which is why the checks look at the last
        // read and do not fix their number.
        for (int i = 0; i < 100 && got == 0; ++i) {
            EXPECT_EQ(DosRead(h, in, sizeof in, &got), NO_ERROR);
            if (got == 0) DosSleep(10);
        }
        EXPECT_EQ(got, 2u);
        EXPECT_EQ(DosClose(h), NO_ERROR);
    }
    std::vector<std::string> callsOf(const std::string& name) const {
        std::vector<std::string> out;
        // Searching backwards from position 0 matches at the start alone, so a call name further
        // along a line does not count. The added space keeps a longer name from matching.
        for (const std::string& l : lines)
            if (l.rfind(name + " ", 0) == 0) out.push_back(l);
        return out;
    }

    testsupport::PtyPair pty;
    std::vector<std::string> lines;
};

// Checks that the parts are present, not their order.
void expectHas(const std::string& line, const std::vector<std::string>& parts) {
    for (const std::string& p : parts)
        EXPECT_NE(line.find(p), std::string::npos) << "\"" << p << "\" not in: " << line;
}

TEST_F(Trace, OneLinePerCallWithNamePathBytesAndResult) {
    OsSetTraceHook(collect, nullptr);
    session();
    const std::string path = pty.slavePath();
    auto opens = callsOf("DosOpen"), writes = callsOf("DosWrite"), reads = callsOf("DosRead"),
         ioctls = callsOf("DosDevIOCtl"), closes = callsOf("DosClose");
    ASSERT_EQ(opens.size(), 1u);
    expectHas(opens[0], {"COM7 (" + path + ")", "-> handle ", ": 0 no error"});
    ASSERT_EQ(ioctls.size(), 1u);
    expectHas(ioctls[0], {"COM7 (" + path + ")", "0x01/0x43", "param [80 25 00 00 00]", ": 0"});
    ASSERT_EQ(writes.size(), 1u);
    // The hex is "AT" and a carriage return, three bytes, matching the 3 written. In the read
    // below, 4f 4b is "OK" and 16 is the size of the buffer offered.
    expectHas(writes[0], {"COM7 (" + path + ")", "[41 54 0d] -> 3", ": 0 no error"});
    ASSERT_FALSE(reads.empty());
    expectHas(reads.back(), {"COM7 (" + path + ")", "count 16 -> 2 [4f 4b]"});
    ASSERT_EQ(closes.size(), 1u);
    expectHas(closes[0], {"COM7 (" + path + ")", ": 0 no error"});
    // Nothing but these calls, each whole on one line.
    EXPECT_EQ(lines.size(), opens.size() + writes.size() + reads.size() + ioctls.size() + 1);
    for (const std::string& l : lines)
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

TEST_F(Trace, FailuresCarryTheErrorTextAndTheSystemsReason) {
    OsSetTraceHook(collect, nullptr);
    ASSERT_EQ(OsRegisterDevicePath("COM7", "/nonexistent/ttyX"), NO_ERROR);
    open("COM7", ERROR_FILE_NOT_FOUND);
    uint8_t line[2] = {8, 0}; // a packet of the wrong length, on a stale handle
    // Two things are wrong at once: the handle error decides the result, while the line must still
    // mention the packet's shape.
    DosDevIOCtl(123456, IOCTL_ASYNC, ASYNC_SETLINECTRL, line, sizeof line, nullptr, nullptr, 0,
                nullptr);
    ASSERT_EQ(lines.size(), 2u);
    expectHas(lines[0], {"DosOpen COM7 (/nonexistent/ttyX)", ": 2 no such device or pipe",
                         "No such file or directory"});
    expectHas(lines[1],
              {"DosDevIOCtl handle 123456", "wrong shape", ": 6 invalid or closed handle"});
}

// A hook that writes its lines to a port of the layer neither deadlocks nor
// traces its own writes.
TEST_F(Trace, HookMayUseTheLayerItself) {
    static HFILE logPort = 0;
    // Opened before the hook is set and closed after it is removed, so the single write is the one
    // call that may leave a line.
    logPort = open("COM7");
    OsSetTraceHook(
        [](const char* line, void*) {
            collect(line, nullptr);
            uint32_t done = 0;
            // Goes to the very port being traced. If it were traced too, it would call the hook
            // again, and so on without end.
            DosWrite(logPort, "#", 1, &done);
        },
        nullptr);
    uint32_t done = 0;
    EXPECT_EQ(DosWrite(logPort, "AT", 2, &done), NO_ERROR);
    OsSetTraceHook(nullptr, nullptr);
    EXPECT_EQ(lines.size(), 1u);
    // The '#' comes last because the hook runs after the traced bytes have been written.
    EXPECT_EQ(pty.read(3, std::chrono::seconds(2)), (std::vector<uint8_t>{'A', 'T', '#'}));
    DosClose(logPort);
}

TEST_F(Trace, OffByDefaultAndOffAgainWhenTheHookIsRemoved) {
    if (getenv("COMPORT_TRACE")) GTEST_SKIP() << "COMPORT_TRACE is set for this run";
    testing::internal::CaptureStderr();
    session();
    // Setting and removing the hook with nothing between them shows that removal brings back
    // silence, both in the vector and on standard error.
    OsSetTraceHook(collect, nullptr);
    OsSetTraceHook(nullptr, nullptr);
    session();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(lines.empty());
}

// With COMPORT_TRACE=1 in its environment a program traces to standard
// error with no hook: this test runs its own session in a child.
TEST_F(Trace, EnvironmentTurnsItOnToStandardError) {
    // The child runs this same test, and the variable sends it down this branch; without it each
    // child would start another.
    if (getenv("COMPORT_TRACE_TEST_CHILD")) {
        session();
        return;
    }
    char errFile[] = "/tmp/comport-trace-XXXXXX";
    int fd = mkstemp(errFile);
    ASSERT_GE(fd, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard error to the file and leaves this process's own alone.
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    std::string filter = "--gtest_filter=Trace.EnvironmentTurnsItOnToStandardError";
    // These come ahead of the inherited entries, so a lookup that takes the first match finds
    // them.
    std::vector<std::string> env = {"COMPORT_TRACE=1", "COMPORT_TRACE_TEST_CHILD=1"};
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    // Holds pointers into the strings of env, so env must be complete by now: adding to it later
    // could move them. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    int status = 0;
    // The child must have ended before the file is read, or its trace could be incomplete.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(errFile);
    std::stringstream err;
    err << in.rdbuf();
    unlink(errFile);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err.str();
    std::string text = err.str();
    for (const char* call : {"DosOpen", "DosDevIOCtl", "DosWrite", "DosRead", "DosClose"})
        EXPECT_NE(text.find(std::string("comport trace: ") + call + " "), std::string::npos)
            << call << " not traced in:\n"
            << text;
}

} // namespace
