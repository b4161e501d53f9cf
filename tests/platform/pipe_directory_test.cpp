// The pipe directory is trusted only when no one else could have planted a
// socket in it: every directory on the way belongs to the effective user or
// root, no one else may write it, and no symbolic link is followed.
#include "os_services.h"
#include "pty_pair.h"
#include "unix_socket_peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string refusal() {
    char text[256] = {};
    EXPECT_EQ(OsQueryOpenRefusal(text, sizeof text), NO_ERROR);
    return text;
}

APIRET openName(const std::string& name, HFILE& h) {
    uint32_t action = 0;
    return DosOpen(name.c_str(), &h, &action, 0, FILE_NORMAL,
                   OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                   OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
}

uid_t nobody() {
    const passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// Creates path with mode, and any missing directory above it as 0755.
void makeDir(const std::string& path, mode_t mode) {
    const fs::path parent = fs::path(path).parent_path();
    if (!fs::exists(parent)) makeDir(parent, 0755);
    fs::create_directory(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void giveToNobody(const std::string& path) {
    ASSERT_EQ(::chown(path.c_str(), nobody(), static_cast<gid_t>(-1)), 0) << path;
}

// A \PIPE\ name for a path below the pipe directory.
std::string pipeName(const std::string& relative) {
    std::string name = "\\PIPE\\" + relative;
    for (char& c : name)
        if (c == '/') c = '\\';
    return name;
}

class PipeDirectory : public testing::Test {
  protected:
    void SetUp() override {
        setenv("COMPORT_PIPE_DIR", pipes.c_str(), 1);
        makeDir(base.path() + "/outside", 0700);
    }
    void TearDown() override { unsetenv("COMPORT_PIPE_DIR"); }

    testsupport::TempDir base;
    std::string pipes = base.path() + "/pipes";
    // The listener a followed link or a planted directory would reach.
    testsupport::UnixSocketPeer bait{base.path() + "/outside/bait"};
};

TEST_F(PipeDirectory, RefusesWhatSomeoneElseCouldHavePlantedAndConnectsToNothing) {
    struct Case {
        const char* what;
        bool needsRoot;                       // chown to another user
        std::function<std::string()> arrange; // builds the layout, gives the name to open
        APIRET rc;
        const char* reason; // part of the refusal text
    };
    const std::string baitPath = base.path() + "/outside/bait";
    const Case cases[] = {
        {"pipe directory writable by others", false,
         [&] {
             makeDir(pipes, 0777);
             fs::create_symlink(baitPath, pipes + "/s"); // whatever the planter put there
             return pipeName("s");
         },
         ERROR_ACCESS_DENIED, "may be written by others (mode 0777)"},
        {"pipe directory writable by its group", false,
         [&] {
             makeDir(pipes, 0770);
             return pipeName("s");
         },
         ERROR_ACCESS_DENIED, "may be written by others (mode 0770)"},
        {"sticky world-writable pipe directory, as /tmp", false,
         [&] {
             makeDir(pipes, 01777);
             return pipeName("s");
         },
         ERROR_ACCESS_DENIED, "(mode 1777)"},
        {"pipe directory owned by another user", true,
         [&] {
             makeDir(pipes, 0755);
             giveToNobody(pipes);
             return pipeName("s");
         },
         ERROR_ACCESS_DENIED, "belongs to uid"},
        {"pipe directory reached through a symbolic link", false,
         [&] {
             fs::create_symlink(base.path() + "/outside", pipes);
             return pipeName("bait");
         },
         ERROR_ACCESS_DENIED, "is a symbolic link"},
        {"subdirectory that is a link to /", false,
         [&] {
             makeDir(pipes, 0755);
             fs::create_symlink("/", pipes + "/root");
             return pipeName("root" + baitPath); // \PIPE\root\tmp\...\outside\bait
         },
         ERROR_ACCESS_DENIED, "/root is a symbolic link"},
        {"socket that is a symbolic link", false,
         [&] {
             makeDir(pipes, 0755);
             fs::create_symlink(baitPath, pipes + "/modem");
             return pipeName("modem");
         },
         ERROR_ACCESS_DENIED, "/modem is a symbolic link"},
        {"subdirectory writable by others", false,
         [&] {
             makeDir(pipes + "/shared", 0755);
             ::chmod((pipes + "/shared").c_str(), 0777);
             return pipeName("shared/s");
         },
         ERROR_ACCESS_DENIED, "/shared may be written by others"},
        {"subdirectory owned by another user", true,
         [&] {
             makeDir(pipes + "/theirs", 0755);
             giveToNobody(pipes + "/theirs");
             return pipeName("theirs/s");
         },
         ERROR_ACCESS_DENIED, "/theirs belongs to uid"},
        {"plain file where the socket should be", false,
         [&] {
             makeDir(pipes, 0755);
             std::ofstream(pipes + "/plain") << "x";
             return pipeName("plain");
         },
         ERROR_FILE_NOT_FOUND, "/plain is not a socket"},
        {"plain file where a directory should be", false,
         [&] {
             makeDir(pipes, 0755);
             std::ofstream(pipes + "/plain") << "x";
             return pipeName("plain/s");
         },
         ERROR_PATH_NOT_FOUND, "/plain is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("not root: skipping \"%s\"\n", c.what);
            continue;
        }
        fs::remove_all(pipes);
        std::string name = c.arrange();
        HFILE h = 0;
        EXPECT_EQ(openName(name, h), c.rc) << name;
        EXPECT_NE(refusal().find(c.reason), std::string::npos) << refusal();
        EXPECT_EQ(OsOpenPipe(name.c_str(), &h), c.rc) << name;
        EXPECT_FALSE(this->bait.accept(20ms)) << "connected through " << name;
    }
}

TEST_F(PipeDirectory, TrustedNestedDirectoriesConnectAndClearTheRefusal) {
    makeDir(pipes, 0777); // refused first, so that a stale refusal would show
    HFILE h = 0;
    ASSERT_EQ(openName(pipeName("lab/line1"), h), ERROR_ACCESS_DENIED);
    ASSERT_FALSE(refusal().empty());

    makeDir(pipes, 0755);
    makeDir(pipes + "/lab", 0700);
    testsupport::UnixSocketPeer line(pipes + "/lab/line1");
    ASSERT_EQ(openName(pipeName("lab/line1"), h), NO_ERROR);
    EXPECT_TRUE(line.accept(2s));
    EXPECT_EQ(refusal(), "");
    uint32_t done = 0;
    ASSERT_EQ(DosWrite(h, "AT\r", 3, &done), NO_ERROR);
    EXPECT_EQ(line.read(3, 2s), (std::vector<uint8_t>{'A', 'T', '\r'}));
    EXPECT_EQ(DosClose(h), NO_ERROR);
}

// A missing pipe directory is a missing pipe; nothing is created.
TEST_F(PipeDirectory, MissingDirectoryIsNotCreated) {
    HFILE h = 0;
    EXPECT_EQ(openName(pipeName("s"), h), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(pipes));
}

// Counts the opens of one file through inotify.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
    }
    ~OpenWatch() { ::close(fd_); }
    int opens() {
        alignas(inotify_event) char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        int count = 0;
        for (ssize_t at = 0; at < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + at);
            if (e->mask & IN_OPEN) ++count;
            at += static_cast<ssize_t>(sizeof *e + e->len);
        }
        return count;
    }

  private:
    int fd_;
};

// A pipe-only open decides from the name and the file type: a device or
// file that is no socket is never opened, so no DTR is raised and dropped.
TEST_F(PipeDirectory, PipeOnlyOpenRefusesWhatIsNoSocketWithoutOpeningIt) {
    testsupport::PtyPair pty;
    const std::string fifo = base.path() + "/outside/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(OsRegisterDevicePath("COM2", pty.slavePath().c_str()), NO_ERROR);
    struct Case {
        std::string name;
        std::string watched;
        bool deviceOpens; // whether DosOpen of the same name opens the watched file
    } cases[] = {
        {"COM2", pty.slavePath(), true},
        {pty.slavePath(), pty.slavePath(), true},
        {fifo, fifo, false},
        {"/dev/null", "", true}, // any process may open it: not watched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OpenWatch> watch;
        if (!c.watched.empty()) watch.emplace(c.watched);
        HFILE h = 0;
        EXPECT_EQ(OsOpenPipe(c.name.c_str(), &h), ERROR_FILE_NOT_FOUND);
        EXPECT_NE(refusal().find("is not a socket"), std::string::npos) << refusal();
        if (!watch) continue;
        EXPECT_EQ(watch->opens(), 0);
        // The watch does see opens: DosOpen of the same name is one.
        if (openName(c.name, h) == NO_ERROR) DosClose(h);
        if (c.deviceOpens) {
            EXPECT_GE(watch->opens(), 1);
        }
    }
    OsRegisterDevicePath("COM2", nullptr);

    // A socket named by its absolute path is a pipe, wherever it is.
    HFILE h = 0;
    ASSERT_EQ(OsOpenPipe(bait.path().c_str(), &h), NO_ERROR);
    EXPECT_TRUE(bait.accept(2s));
    EXPECT_EQ(DosClose(h), NO_ERROR);
}

} // namespace
