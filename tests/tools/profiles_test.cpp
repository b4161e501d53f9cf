// Profiles of comport term and the rules that find a device: the file's
// syntax and every mistake it can hold, the safety checks on the file, the
// order of [default], profile and command line on real ptys, and matching
// on a crafted sysfs tree, including a device that comes only after the
// terminal started.
#include "fake_system.h"
#include "list/device_match.h"
#include "term/profile_file.h"
#include "term/profiles.h"
#include "tool_session.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace tooltest;
using testsupport::PtyPair;
using testsupport::TempDir;

// A configuration home with the file in it.
class ConfigHome {
  public:
    // With no text the directory is made but the file is not, so file() names a path that does not
    // exist yet. Tests use this for the "there is no" error and to put a FIFO in the file's place.
    // The directory comes first because an ofstream does not create one.
    explicit ConfigHome(const std::string& text = {}) {
        std::filesystem::create_directories(dir_.path() + "/comport");
        if (!text.empty()) write(text);
    }
    // Replaces the whole content. The stream is a temporary, so the text is flushed and closed
    // when the statement ends, before a test starts the tool. A file that already exists keeps its
    // mode and owner, and a link is written through to its target.
    void write(const std::string& text) const { std::ofstream(file()) << text; }
    std::string file() const { return dir_.path() + "/comport/config"; }
    Env env() const { return {{"XDG_CONFIG_HOME", dir_.path()}}; }

  private:
    TempDir dir_;
};

// Appends b's entries after a's and merges nothing: a name that is in both stays in the list
// twice.
Env operator+(Env a, const Env& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --send went out and, as the pty's far end says nothing, no answer came:
// exit status 1 and the line that says so.
::testing::AssertionResult sentUnanswered(const Result& r) {
    // The exit status alone is not enough: a --match that finds no device also exits with 1, so
    // the text on stderr has to tell the two apart.
    if (r.exitCode() == 1 && r.err.find("no answer from") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit " << r.exitCode() << ": " << r.err;
}

// Runs both stages, the parse and then the terminal's check of keys and values, so a case may fail
// in either. "(accepted)" lacks the "cfg:" that expected errors begin with, so an accepted file
// cannot pass for a refused one. An exception of another type is not caught and fails the test.
std::string errorOf(const std::string& text) {
    try {
        tool::checkTermProfiles(tool::ProfileFile::parse(text, "cfg"));
    } catch (const tool::ConfigError& e) {
        return e.what();
    }
    return "(accepted)";
}

// ---- The file's syntax ----------------------------------------------------------

TEST(ProfileFile, EveryMistakeNamesItsLine) {
    // Each error here is the beginning of the expected message, not necessarily its whole text, so
    // a long list of choices at its end can be left out.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"baud = 9600\n", "cfg:1: \"baud\" comes before any profile: begin one with [name]"},
        {"[a]\n[bad name]\n", "cfg:2: profile name \"bad name\": use letters, digits, '-', '_' "
                              "and '.'"},
        {"[a\n", "cfg:1: a profile's line is [name], with nothing after ]"},
        {"[a] # x\n", "cfg:1: a profile's line is [name], with nothing after ]"},
        {"[ ]\n", "cfg:1: a profile needs a name between [ and ]"},
        {"[a]\n\n[a]\n", "cfg:3: profile [a] already begins at line 1"},
        {"[a]\nbaud\n", "cfg:2: expected [name], key = value or a # comment"},
        {"[a]\n= 9600\n", "cfg:2: a key is missing before ="},
        {"[a]\nBaud Rate = 9600\n",
         "cfg:2: \"Baud Rate\" is not a key: keys are option names as baud or imap"},
        {"[a]\nbaud = 9600\n# again\nbaud = 19200\n", "cfg:4: \"baud\" is already set at line 2"},
        {"[a]\ndevice = /dev/ttyUSB0\nmatch = 0403:6001\n",
         "cfg:3: device and match in one profile (line 2): give one of them"},
        {"[a]\nsend = \"AT^M\n", "cfg:2: the quote that begins the value is not closed"},
        {"[a]\nsend = \"\n", "cfg:2: the quote that begins the value is not closed"},
        // What the terminal makes of the keys and values.
        {"[a]\nspeed = 9600\n", "cfg:2: unknown key \"speed\""},
        {"[a]\nhelp = yes\n", "cfg:2: unknown key \"help\""},
        {"[a]\nbaud = fast\n", "cfg:2: --baud wants a number from 1 to 4000000, not \"fast\""},
        {"[a]\necho = maybe\n", "cfg:2: echo is on or off, not \"maybe\""},
        {"[a]\nimap = nosuch\n", "cfg:2: --imap"},
        {"[a]\nmatch = 0403\n", "cfg:2: --match \"0403\": \"0403\" is not VID:PID"},
        {"[a]\ndevice = @b\n", "cfg:2: device wants a PORT, not \"@b\""},
        {"[a]\ndevice =\n", "cfg:2: device wants a PORT, not \"\""},
        // A mistake in a profile not used now is still a mistake.
        {"[a]\nbaud = 9600\n\n[b]\nparity = maybe\n", "cfg:5: --parity wants none, even, odd"},
        {"[default]\nescape = 1\n[a]\n", "cfg:2: --escape wants a letter"},
        // The file's own bytes are shown safe: control bytes and bytes that
        // are not UTF-8 as \xHH, never sent to the terminal as they are.
        {"[a]\nbaud = \x1b]0;owned\x07\xff\n",
         "cfg:2: --baud wants a number from 1 to 4000000, not \"\\x1b]0;owned\\x07\\xff\""},
        {"[a]\n\x1b[2J = 1\n", "cfg:2: \"\\x1b[2J\" is not a key"},
    };
    for (const auto& c : cases) {
        const std::string error = errorOf(c.text);
        // Cuts the real message to the length of the expected one. "cfg:2: --imap" has 13
        // characters, so the first 13 are compared and what follows is free. A message shorter
        // than expected stays as it is and fails.
        EXPECT_EQ(error.substr(0, std::string_view(c.error).size()), c.error) << "file:\n"
                                                                              << c.text;
    }
    // The length is given because a string built from the bare literal would end at the NUL. The
    // 12 bytes are 4 for "[a]" and its newline and 8 for the second line, NUL included.
    EXPECT_EQ(errorOf(std::string("[a]\nx\0y = 1\n", 12)), "cfg:2: a NUL byte: not a text file");
    // A UTF-8 byte order mark, as some editors write, is no mistake.
    EXPECT_EQ(errorOf("\xEF\xBB\xBF[a]\nbaud = 9600\n"), "(accepted)");
}

// The largest file taken (1 MiB) is read in linear time: four times the
// profiles take about four times as long, not sixteen.
TEST(ProfileFile, ReadsInLinearTime) {
    // The index goes into the profile's name because a repeated name is an error and would end the
    // parse early. Device numbers may repeat, so they just cycle through 0 to 7.
    auto file = [](size_t profiles) {
        std::string text = "[default]\nescape = b\n";
        for (size_t i = 0; i < profiles; ++i)
            text += "[p" + std::to_string(i) + "]\ndevice = /dev/ttyUSB" + std::to_string(i % 8) +
                    "\nbaud = 9600\n";
        return text;
    };
    // 24,000 profiles make 1,020,911 bytes, a little under the limit of 1,048,576. Longer lines in
    // the generator would need a smaller count here.
    const std::string big = file(24'000), small = file(6'000);
    // These two keep the sample honest when the generator changes: it must stay below 1 MiB to be
    // accepted, and above 786,432 bytes, three quarters of that, to test a file near the limit.
    ASSERT_LT(big.size(), size_t(1) << 20);
    ASSERT_GT(big.size(), size_t(3) << 18);
    // Times the check as well as the parse, so a quadratic step in either one shows.
    auto seconds = [](const std::string& text) {
        const auto start = Clock::now();
        tool::checkTermProfiles(tool::ProfileFile::parse(text, "cfg"));
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    seconds(small); // warmed up
    // Starts above any real time so that the first round replaces it. Taking the minimum of three
    // rounds drops those slowed by other load on the machine.
    double bigTime = 1e9, smallTime = 1e9;
    for (int round = 0; round < 3; ++round) {
        smallTime = std::min(smallTime, seconds(small));
        bigTime = std::min(bigTime, seconds(big));
    }
    // Linear reading gives a ratio near 4 and quadratic reading one near 16. The limit of 8 is
    // twice the one and half the other, which leaves room for noise on both sides.
    EXPECT_LT(bigTime / smallTime, 8.0) << bigTime << " s against " << smallTime << " s";
}

TEST(ProfileFile, ReadsCommentsQuotesAndLineEnds) {
    const tool::ProfileFile file = tool::ProfileFile::parse("# top\r\n"
                                                            "[default]\r\n"
                                                            "  # indented\r\n"
                                                            "escape=b\r\n"
                                                            "[lab-1.x]\n"
                                                            "  send   =   \"  AT^M \"  \n"
                                                            "log = a # b\n"
                                                            "echo = on\n",
                                                            "cfg");
    EXPECT_EQ(errorOf("[a]\nsend = \"  AT \"\necho = on\n"), "(accepted)");
    ASSERT_NE(file.find("lab-1.x"), nullptr);
    const tool::Profile& p = *file.find("lab-1.x");
    ASSERT_EQ(p.entries.size(), 3u);
    EXPECT_EQ(p.entries[0].value, "  AT^M "); // the quotes keep the spaces
    EXPECT_EQ(p.entries[1].value, "a # b");   // no comments after a value
    EXPECT_EQ(p.entries[2].line, 8);
    // This value comes from "escape=b" with a CRLF ending: the carriage return must not become
    // part of it, and the = needs no spaces around it.
    EXPECT_EQ(file.find("default")->entries[0].value, "b");
}

// ---- The file on disk ------------------------------------------------------------

// system.posix_acl_access as the kernel takes it: a version, then (tag,
// permissions, id) entries in tag order.
bool setAcl(const std::string& path, std::vector<std::array<uint32_t, 3>> entries) {
    // The version is the number 2 in four little-endian bytes. The length is given because the
    // literal contains NULs.
    std::string blob("\x02\0\0\0", 4);
    for (const auto& [tag, perm, id] : entries) {
        // Tag and permissions take two bytes each and the id four, low byte first. The entry {2,
        // 6, 65534} becomes 02 00 06 00 fe ff 00 00, so five entries and the version make 44
        // bytes.
        for (const uint32_t v : {tag, perm})
            blob += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
        for (int shift = 0; shift < 32; shift += 8)
            blob += static_cast<char>(id >> shift & 0xFF);
    }
    // Flags of 0 create the attribute or replace it, so a second call on the same file just
    // changes its ACL. On false, errno holds the reason.
    return ::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}
// The id for entries that name no particular user or group: the owner, the owning group, the mask
// and the others.
constexpr uint32_t kNoId = 0xFFFFFFFF;
// rw for the owner, r for the group and others, rw for user nobody, through a mask.
std::vector<std::array<uint32_t, 3>> nobodyMayWrite(uint32_t mask) {
    // What the named user really gets is its own permissions ANDed with the mask: 6 & 6 = 6 lets
    // it write, 6 & 4 = 4 leaves it reading. The tags must stay in ascending order.
    return {{1, 6, kNoId}, {2, 6, 65534}, {4, 4, kNoId}, {16, mask, kNoId}, {32, 4, kNoId}};
}

// The steps share one file and one directory, and each changes a single thing about them. Whatever
// a step changes has to be put back before the next, or a refusal could come from the wrong cause.
TEST(ProfileFile, IsReadOnlyWhenItIsSafe) {
    PtyPair pty;
    const std::string profile = "[p]\ndevice = " + pty.slavePath() + "\n";
    ConfigHome home;
    // Compares the whole of stderr, so a second message beside the expected one fails too.
    auto refusal = [&](const std::string& why) {
        const Result r = run({"term", "@p", "--send", "x", "--wait", "0"}, home.env());
        EXPECT_EQ(r.exitCode(), 2) << r.err;
        EXPECT_EQ(r.err, "comport term: " + home.file() + ": " + why + "\n");
    };
    // Reading the byte shows that the profile's device was opened, and it also empties the pty, so
    // a later case cannot pass on a byte left by an earlier one.
    auto accepted = [&](const std::string& what) {
        EXPECT_TRUE(sentUnanswered(run({"term", "@p", "--send", "x", "--wait", "0"}, home.env())))
            << what;
        EXPECT_EQ(text(pty.read(1, 2s)), "x") << what;
    };
    // A FIFO in its place: refused at once, not waited on.
    ASSERT_EQ(::mkfifo(home.file().c_str(), 0600), 0);
    refusal("not a regular file");
    std::filesystem::remove(home.file());
    // A link to a regular file of the user's is read (dot files kept elsewhere).
    TempDir elsewhere;
    std::ofstream(elsewhere.path() + "/config") << profile;
    std::filesystem::create_symlink(elsewhere.path() + "/config", home.file());
    accepted("a link");
    // Removes the link and not its target. Without this the write below would go through the link,
    // and the cases after it would test the file elsewhere.
    std::filesystem::remove(home.file());

    home.write(profile);
    ::chmod(home.file().c_str(), 0666);
    refusal("other users may write it; a profile chooses devices and files, so it is not read "
            "(chmod go-w " +
            home.file() + ")");
    ::chmod(home.file().c_str(), 0600);
    // The cases so far work for any user; those below give files to uid or gid 65534, which takes
    // root. The skip returns from the test, so a case that needs no root belongs above this line.
    if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root to make (nobody's)";
    // A group of the user's alone may write it; one with nobody in it may not.
    ::chmod(home.file().c_str(), 0660);
    accepted("root's own group, no other member");
    // The mode stays 0660 and just the group changes, so the group's membership alone decides
    // between the acceptance above and the refusal below.
    ASSERT_EQ(::chown(home.file().c_str(), 0, 65534), 0);
    refusal("group 65534's other members may write it; a profile chooses devices and files, so "
            "it is not read (chmod go-w " +
            home.file() + ")");
    ASSERT_EQ(::chown(home.file().c_str(), 0, 0), 0);
    ::chmod(home.file().c_str(), 0644);
    // An ACL entry that lets nobody write, unless the mask takes write away.
    if (setAcl(home.file(), nobodyMayWrite(6))) {
        refusal("an ACL lets user 65534 write it; a profile chooses devices and files, so it is "
                "not read (setfacl -b " +
                home.file() + ")");
        // The entry for user 65534 still asks for write; the mask alone differs from the refused
        // ACL. This shows that the effective permissions are judged, not the entry as written.
        ASSERT_TRUE(setAcl(home.file(), nobodyMayWrite(4)));
        accepted("an ACL whose mask takes write away");
        ::removexattr(home.file().c_str(), "system.posix_acl_access");
        ::chmod(home.file().c_str(), 0600);
    } else {
        // A file system without ACLs counts as a failure, so the ACL cases cannot drop out
        // unnoticed. The test still goes on to the directory cases.
        ADD_FAILURE() << "this file system takes no POSIX ACL: " << std::strerror(errno);
    }
    // A directory on the way that someone else may write or owns: another
    // file could be put in the file's place.
    const std::string dir = home.file().substr(0, home.file().rfind('/'));
    ::chmod(dir.c_str(), 0777);
    refusal("the directory " + dir +
            ": other users may write it, so another file could be put in its place; not read");
    ::chmod(dir.c_str(), 01777); // sticky: nobody may replace what is the user's
    accepted("a sticky directory");
    ::chmod(dir.c_str(), 0755);
    // Directories need execute permission to be passed through, hence 7 and 5 where the file had 6
    // and 4. If the ACL cannot be set, nothing is reported here, as the file's own case has
    // already failed for it.
    if (setAcl(dir,
               {{1, 7, kNoId}, {2, 7, 65534}, {4, 5, kNoId}, {16, 7, kNoId}, {32, 5, kNoId}})) {
        refusal("the directory " + dir +
                ": an ACL lets user 65534 write it, so another file could be put in its place; "
                "not read");
        ::removexattr(dir.c_str(), "system.posix_acl_access");
        ::chmod(dir.c_str(), 0755);
    }
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    refusal("the directory " + dir +
            " belongs to user 65534, who could put another file in its place; not read");
    // Given back to root so that the file's owner is the one thing wrong in the cases below.
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);

    ASSERT_EQ(::chown(home.file().c_str(), 65534, 0), 0);
    refusal("owned by another user (uid 65534); a profile chooses devices and files, so only "
            "yours is read");
    // A run that names no profile needs no file: it says once that the file
    // was ignored, and goes on.
    const Result plain = run({"term", pty.slavePath(), "--send", "x", "--wait", "0"}, home.env());
    EXPECT_TRUE(sentUnanswered(plain));
    EXPECT_EQ(text(pty.read(1, 2s)), "x");
    EXPECT_EQ(plain.err.find("comport term: " + home.file() + ": owned by another user"), 0u)
        << plain.err;
    EXPECT_NE(plain.err.find("(ignored)\n"), std::string::npos) << plain.err;
    // Looks for a second notice from just after the first. Were there none at all, npos + 1 would
    // wrap to 0 and this would still pass, so the check above is needed with it.
    EXPECT_EQ(plain.err.find("(ignored)", plain.err.find("(ignored)") + 1), std::string::npos);
}

TEST(ProfileFile, MistakesAreOneLineAndExitStatus2) {
    PtyPair pty;
    ConfigHome home("[p]\ndevice = " + pty.slavePath() + "\nspeed = 9600\n");
    // Unlike a file that fails the safety checks, one with a mistake in it stops the run even when
    // no profile is named: both command lines end with the same error and status 2.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"term", "@p"}, {"term", pty.slavePath()}}) {
        const Result r = run(args, home.env());
        EXPECT_EQ(r.exitCode(), 2);
        EXPECT_EQ(r.err, "comport term: " + home.file() + ":3: unknown key \"speed\"\n");
    }
    home.write("[p]\ndevice = " + pty.slavePath() + "\n");
    Result r = run({"term", "@q"}, home.env());
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_EQ(r.err, "comport term: no profile [q] in " + home.file() + "\n");
    // Made without text, so its directory exists but its file does not. The message must differ
    // from the one for a file that merely lacks the profile.
    ConfigHome none;
    r = run({"term", "@p"}, none.env());
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_EQ(r.err, "comport term: no profile [p]: there is no " + none.file() + "\n");
    home.write("[p]\nbaud = 9600\n");
    r = run({"term", "@p"}, home.env());
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_NE(r.err.find("profile [p] names no device or match"), std::string::npos) << r.err;
    // The command line still has its own errors.
    r = run({"term", pty.slavePath(), "--match", "0403:6001"}, home.env());
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_NE(r.err.find("a PORT and --match: give one of them"), std::string::npos) << r.err;
}

// ---- [default], profile and command line, on ptys ----------------------------------

TEST(ComportProfiles, CommandLineOverProfileOverDefault) {
    // Two ptys, so that the one that receives the key shows whose port won: the profile's or the
    // command line's.
    PtyPair a, b;
    ConfigHome home("[default]\n"
                    "baud = 9600\n"
                    "data = 7\n"
                    "escape = b\n"
                    "match = ffff:ffff\n" // nothing has it; a profile's device replaces it
                    "\n"
                    "[p]\n"
                    "device = " +
                    a.slavePath() +
                    "\n"
                    "baud = 19200\n"
                    "parity = even\n");
    // In the first case [p] gives 19200 and even parity while 7 data bits come from [default],
    // hence "19200 7E1". The second replaces speed and parity and keeps the 7. The last names no
    // profile, so [default] alone gives "9600 7N1", and its match gives way to the PORT.
    const struct {
        std::vector<std::string> args;
        PtyPair* opens;
        std::string line;
        uint32_t bitRate;
    } cases[] = {
        {{"term", "@p"}, &a, "19200 7E1", 19200},
        {{"term", "@p", "--baud", "38400", "--parity", "none"}, &a, "38400 7N1", 38400},
        {{"term", "@p", b.slavePath()}, &b, "19200 7E1", 19200},
        {{"term", b.slavePath()}, &b, "9600 7N1", 9600},
    };
    for (const auto& c : cases) {
        TerminalSession s(c.args, home.env());
        ASSERT_TRUE(s.waitFor(c.opens->slavePath() + " open at " + c.line)) << s.screen();
        ASSERT_TRUE(s.waitFor("Ctrl-B x exits")) << s.screen();
        // Asks the pty for its speed, so the test does not rest on the status line alone, which
        // could show a rate that was never set.
        EXPECT_EQ(c.opens->slaveBitRate(), c.bitRate);
        s.type("k");
        EXPECT_EQ(text(c.opens->read(1, 2s)), "k");
        // [default] sets escape to b, so the command prefix is Ctrl-B, byte 0x02, and not the
        // Ctrl-A of the other tests.
        s.type("\x02q");
        const int status = s.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.screen();
        EXPECT_TRUE(s.terminalRestored());
    }
}

TEST(ComportProfiles, FlagsAndValuesReachTheSession) {
    PtyPair pty;
    // Covers both directions of a flag: "echo = yes" must switch echo on, and "hex = no" must be
    // accepted and leave hex off.
    ConfigHome home("[keys]\ndevice = " + pty.slavePath() +
                    "\nomap = crcrlf\necho = yes\nhex = no\n"
                    "[script]\ndevice = " +
                    pty.slavePath() + "\nsend = \"AT^M\"\nwait = 0\n");
    {
        TerminalSession s({"term", "@keys"}, home.env());
        ASSERT_TRUE(s.waitFor("lists the keys")) << s.screen();
        // Four bytes are typed and five arrive, as crcrlf turns the CR into CR LF. The typed text
        // must not occur in the tool's own messages, or the echo check below would pass without an
        // echo.
        s.type("zq7\r");
        EXPECT_EQ(text(pty.read(5, 2s)), "zq7\r\n"); // the map
        EXPECT_TRUE(s.waitFor("zq7")) << s.screen(); // the echo: the far end sends nothing
        s.type("\x01x");
        EXPECT_EQ(s.wait(), 0) << s.screen();
    }
    EXPECT_TRUE(sentUnanswered(run({"term", "@script"}, home.env())));
    EXPECT_EQ(text(pty.read(3, 2s)), "AT\r");
    // A --send on the command line replaces the profile's send and is not added to it: "B" and a
    // CR arrive with no "AT" before them. The wait of 0 still comes from the profile.
    EXPECT_TRUE(sentUnanswered(run({"term", "@script", "--send", "B^M"}, home.env())));
    EXPECT_EQ(text(pty.read(2, 2s)), "B\r");
}

// ---- Match rules on a crafted sysfs ------------------------------------------------

TEST(DeviceMatch, ChoosesByEveryKindOfRule) {
    FakeSystem system;
    // usbSerial links each port to ftdi_sio whatever its ids are, so ttyUSB1 has that driver too.
    // A rule on that driver would fit two devices here.
    system.usbSerial("ttyUSB1", "1-3", "10c4", "ea60", "0001"); // a CP210x
    for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0"})
        system.node(name, "/dev/null");
    // The devices are listed once, after the nodes are made, because a device without a node does
    // not count as present.
    const std::vector<tool::SerialDevice> devices = tool::serialDevices(system.root());
    const struct {
        const char* rule;
        const char* device; // "" when none
    } cases[] = {
        {"0403:6001", "ttyUSB0"},
        {"0403:6001 ", "ttyUSB0"},
        {"2341:0043", "ttyACM0"},
        {"0403:6002", ""},
        {"10C4:EA60", "ttyUSB1"}, // hex in either case
        {"driver:cdc_acm", "ttyACM0"},
        {"driver:serial8250", "ttyS0"},
        {"driver:ftdi", ""}, // the name, not a prefix of it
        {"serial:A10K\"Q", "ttyUSB0"},
        {"serial:A10K", ""},
        {"by-id:*FTDI*", "ttyUSB0"},
        {"by-id:usb-FTDI_FT232R_USB_UART_A10K-if00-port0", "ttyUSB0"},
        {"by-id:/dev/serial/by-id/usb-FTDI*", "ttyUSB0"},
        {"by-id:FTDI", ""},
        {"0403:6001, serial:A10K\"Q", "ttyUSB0"},
        {"0403:6001,driver:cdc_acm", ""},
    };
    // The parts of a rule joined by commas must hold for the same device. In
    // "0403:6001,driver:cdc_acm" ttyUSB0 fits the first part and ttyACM0 the second, so nothing is
    // found.
    for (const auto& c : cases) {
        const std::optional<tool::SerialDevice> found =
            tool::DeviceMatch::parse(c.rule).first(devices);
        EXPECT_EQ(found ? found->name : "", c.device) << c.rule;
    }
}

TEST(DeviceMatch, RefusesMalformedRules) {
    for (const char* rule : {"", " ", "0403", "0403:60011", "403:6001", "0403:60g1", "serial:",
                             "driver:", "by-id:", "0403:6001,", "usb:0403:6001", "name:ttyUSB0"}) {
        try {
            tool::DeviceMatch::parse(rule);
            ADD_FAILURE() << "accepted \"" << rule << "\"";
        } catch (const tool::UsageError& e) {
            // rfind with position 0 tests whether the message starts with this text. The rules
            // come from the command line here, so no file name and line stand before it.
            EXPECT_EQ(std::string(e.what()).rfind("--match \"", 0), 0u) << e.what();
        }
    }
}

TEST(DeviceMatch, TakesTheFirstPresentInNaturalOrder) {
    FakeSystem system{FakeSystem::Empty{}};
    // name + 6 skips "ttyUSB", so ttyUSB10 sits on USB port 1-10 and each adapter has a device
    // directory of its own. The empty serial leaves the serial file out.
    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyUSB9"})
        system.usbSerial(name, std::string("1-") + (name + 6), "0403", "6001", "");
    system.node("ttyUSB10", "/dev/null");
    system.node("ttyUSB9", "/dev/null");
    system.node("ttyUSB2", "/dev/null");
    const auto rule = tool::DeviceMatch::parse("0403:6001");
    // Lists the devices anew on each call, so changes to the nodes are seen. The result is
    // dereferenced unchecked: at least one matching device must be present.
    auto first = [&] { return rule.first(tool::serialDevices(system.root()))->name; };
    EXPECT_EQ(first(), "ttyUSB2");
    // node() replaces the old link with one that leads nowhere. The sysfs entry stays, so this
    // tests a dangling node, while the removal below tests a missing one.
    system.node("ttyUSB2", system.root() + "/nothing"); // in sysfs, but no node: not present
    EXPECT_EQ(first(), "ttyUSB9");
    std::filesystem::remove(system.root() + "/dev/ttyUSB9");
    EXPECT_EQ(first(), "ttyUSB10");

    EXPECT_TRUE(tool::deviceNameBefore("ttyACM0", "ttyS0"));
    EXPECT_TRUE(tool::deviceNameBefore("ttyS0", "ttyUSB0"));
    EXPECT_TRUE(tool::deviceNameBefore("ttyUSB2", "ttyUSB10"));
    EXPECT_FALSE(tool::deviceNameBefore("ttyUSB10", "ttyUSB2"));
    EXPECT_TRUE(tool::deviceNameBefore("ttyUSB1", "ttyUSB1a"));
    EXPECT_FALSE(tool::deviceNameBefore("ttyUSB1", "ttyUSB1"));
    // Both names hold the number 1, so the numbers alone do not order them. Exactly one of the two
    // calls must be true, or sorting would treat different names as equal and their order would
    // depend on the input.
    EXPECT_NE(tool::deviceNameBefore("tty01", "tty1"), tool::deviceNameBefore("tty1", "tty01"));
}

TEST(ComportMatch, OpensTheFirstMatchingDeviceOrSaysNoneMatches) {
    PtyPair usb10, usb2;
    FakeSystem system{FakeSystem::Empty{}};
    system.usbSerial("ttyUSB10", "1-1", "0403", "6001", "B");
    system.usbSerial("ttyUSB2", "1-2", "0403", "6001", "A");
    system.node("ttyUSB10", usb10.slavePath());
    system.node("ttyUSB2", usb2.slavePath());
    ConfigHome home("[ftdi-b]\nmatch = 0403:6001,serial:B\n");
    const Env env = home.env() + Env{{"COMPORT_LIST_ROOT", system.root()}};

    // Plain string order would put ttyUSB10 first, since '1' sorts before '2'. The text must
    // arrive at ttyUSB2, and the drain below shows that the other pty got none of it.
    EXPECT_TRUE(
        sentUnanswered(run({"term", "--match", "0403:6001", "--send", "two", "--wait", "0"}, env)));
    EXPECT_EQ(text(usb2.read(3, 2s)), "two");
    EXPECT_EQ(text(usb10.drain(100ms)), "");
    EXPECT_TRUE(sentUnanswered(run({"term", "@ftdi-b", "--send", "ten", "--wait", "0"}, env)));
    EXPECT_EQ(text(usb10.read(3, 2s)), "ten");

    // Without --reconnect a rule that nothing fits ends the run instead of waiting for a device.
    const Result r = run({"term", "--match", "0403:9999", "--send", "x"}, env);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, "comport: no device matches 0403:9999\n");
}

TEST(ComportMatch, WaitsForADeviceThatComesAndFollowsItToANewNode) {
    FakeSystem system{FakeSystem::Empty{}};
    ConfigHome home;
    const Env env = home.env() + Env{{"COMPORT_LIST_ROOT", system.root()}};
    TerminalSession s({"term", "--match", "driver:ftdi_sio", "--reconnect"}, env);
    ASSERT_TRUE(s.waitFor("no device matches driver:ftdi_sio yet: waiting for one")) << s.screen();

    // The session is already looking for a device while these lines run. The node is made last, so
    // the device becomes present when its sysfs entry is complete and its link leads to the pty.
    PtyPair first;
    system.usbSerial("ttyUSB0", "1-1", "0403", "6001", "");
    system.node("ttyUSB0", first.slavePath());
    ASSERT_TRUE(s.waitFor(system.root() + "/dev/ttyUSB0 open at")) << s.screen();
    s.type("1");
    EXPECT_EQ(text(first.read(1, 2s)), "1");

    // Unplugged; plugged again, the adapter is ttyUSB1 now.
    system.remove("ttyUSB0");
    // The class entry and node are gone before the master closes, so a session that notices the
    // hangup and searches again cannot find the old device.
    first.closeMaster();
    ASSERT_TRUE(s.waitFor("device gone")) << s.screen();
    ASSERT_TRUE(s.waitFor("waiting for a device that matches driver:ftdi_sio to come back"))
        << s.screen();
    PtyPair second;
    // The same USB port under a new name. remove() leaves the tree below sys/devices, so using
    // ttyUSB0 again would make create_symlink throw on links that still exist. The id files are
    // simply written over.
    system.usbSerial("ttyUSB1", "1-1", "0403", "6001", "");
    system.node("ttyUSB1", second.slavePath());
    ASSERT_TRUE(s.waitFor("reconnected: " + system.root() + "/dev/ttyUSB1 open at")) << s.screen();
    s.type("2");
    EXPECT_EQ(text(second.read(1, 2s)), "2");
    s.type("\x01x");
    const int status = s.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.screen();
    EXPECT_TRUE(s.terminalRestored());
}

TEST(ComportMatch, TheWaitEndsOnTheQuitKeyAndOnASignal) {
    FakeSystem system{FakeSystem::Empty{}};
    ConfigHome home;
    const Env env = home.env() + Env{{"COMPORT_LIST_ROOT", system.root()}};
    {
        TerminalSession s({"term", "--match", "0403:6001", "--reconnect"}, env);
        ASSERT_TRUE(s.waitFor("waiting for one (Ctrl-A x exits)")) << s.screen();
        s.type("\x01x");
        const int status = s.wait(5s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.screen();
        EXPECT_TRUE(s.terminalRestored());
    }
    TerminalSession s({"term", "--match", "0403:6001", "--reconnect"}, env);
    // The signal must come after this message, when the session is known to be waiting. Sent
    // earlier, it could end the tool before there was a wait to interrupt.
    ASSERT_TRUE(s.waitFor("waiting for one")) << s.screen();
    ::kill(s.pid(), SIGTERM);
    const int status = s.wait(5s);
    // The process must die of SIGTERM itself and not turn it into an exit code, so its parent sees
    // the real cause, and the terminal must still be put back before that.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(s.terminalRestored());
}

TEST(ComportList, ShowsTheProfilesThatOpenADevice) {
    FakeSystem system;
    PtyPair acm;
    // The node links to the pty that [uno] names by its own path. The two paths differ, so the
    // list can show uno here only by seeing that both lead to one device.
    system.node("ttyACM0", acm.slavePath());
    system.node("ttyUSB0", "/dev/null");
    // A profile with a device of its own does not take [default]'s rule.
    ConfigHome home("[default]\nmatch = driver:ftdi_sio\n"
                    "[ftdi]\nmatch = 0403:6001\n"
                    "[uno]\ndevice = " +
                    acm.slavePath() +
                    "\n"
                    "[any-ftdi]\nmatch = driver:ftdi_sio\n"
                    "[absent]\nmatch = 1234:5678\n"
                    "[elsewhere]\ndevice = /nonexistent/tty\n");
    const Env env = home.env() + Env{{"COMPORT_LIST_ROOT", system.root()}};
    Result r = run({"list"}, env);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_NE(r.out.find("/dev/ttyACM0  driver cdc_acm  2341:0043  profile uno\n"),
              std::string::npos)
        << r.out;
    // No node was made for ttyS0, yet it is listed: the list goes by sysfs, while matching also
    // wants the node. The newline right after the driver shows that no profile is named.
    EXPECT_NE(r.out.find("/dev/ttyS0  driver serial8250\n"), std::string::npos) << r.out;
    // The profiles appear in the file's order, with [default] counted as one of them because its
    // own rule fits this adapter.
    EXPECT_NE(r.out.find("-if00-port0  profiles default, ftdi, any-ftdi\n"), std::string::npos)
        << r.out;
    r = run({"list", "--json"}, env);
    EXPECT_NE(r.out.find("\"by_id\": null, \"profiles\": [\"uno\"]}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-if00-port0\", \"profiles\": [\"default\", \"ftdi\", \"any-ftdi\"]}"),
              std::string::npos)
        << r.out;

    // A mistake in the file is said; the devices are listed all the same.
    home.write("[ftdi]\nmatch = 0403\n");
    r = run({"list"}, env);
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.err.rfind("comport list: " + home.file() + ":2: --match \"0403\"", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(profiles not shown)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("/dev/ttyUSB0  driver ftdi_sio"), std::string::npos) << r.out;
}

} // namespace
