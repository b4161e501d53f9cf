// The option table of comport term: picocom's short options, picocom's and
// tio's long names, and one option applied by name as a profile would.
#include "command_line.h"
#include "term/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tool::TermOptions;

// The views borrow the characters of args, so args has to stay alive for the whole call. With no
// options object passed in, every table row is judged on its own and nothing carries over from the
// row before.
TermOptions parse(const std::vector<std::string>& args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    return tool::parseTermOptions(views);
}

// A row proves only the fields its check reads; a spelling that also disturbed some other field
// would still pass. The escape rows expect the low five bits of the key's character: t is 0x74 and
// gives 0x14, ] is 0x5D and gives 0x1D, B is 0x42 and gives 0x02.
TEST(TermOptions, PicocomsAndTiosSpellingsSetTheSameThing) {
    struct Case {
        std::vector<std::string> args;
        // A function rather than an expected value, since one row may need several fields at once.
        // For dtr, an optional, comparing with false holds only when it was set to false; an unset
        // one does not compare equal.
        std::function<bool(const TermOptions&)> holds;
        const char* what;
    };
    // Bundled flags are read left to right until one takes a value. In -cb9600, c turns echo on
    // and b takes the remaining 9600, while -qb finds nothing left in its own argument and takes
    // the next one. The row with no arguments pins the default echo map, which is why --emap none
    // needs a row of its own.
    const Case cases[] = {
        {{"-b", "9600"}, [](auto& o) { return o.line.bitRate == 9600; }, "-b"},
        {{"-b9600"}, [](auto& o) { return o.line.bitRate == 9600; }, "-b9600"},
        {{"--baudrate", "9600"}, [](auto& o) { return o.line.bitRate == 9600; }, "tio's"},
        {{"-y", "o"}, [](auto& o) { return o.line.parity == 2; }, "picocom's parity"},
        {{"--parity", "mark"}, [](auto& o) { return o.line.parity == 3; }, "tio's mark"},
        {{"-y", "s"}, [](auto& o) { return o.line.parity == 4; }, "space"},
        {{"-d", "7", "-p", "2"},
         [](auto& o) { return o.line.dataBits == 7 && o.line.stopBits == 2; },
         "-d -p"},
        {{"--databits=6", "--stopbits=2"},
         [](auto& o) { return o.line.dataBits == 6 && o.line.stopBits == 2; },
         "tio's names"},
        {{"-f", "x"}, [](auto& o) { return o.xonXoff && o.noRtsCts; }, "picocom's flow x"},
        {{"--flow", "none"}, [](auto& o) { return !o.xonXoff && o.noRtsCts; }, "flow none"},
        {{"--flow", "hard"}, [](auto& o) { return !o.xonXoff && !o.noRtsCts; }, "flow hard"},
        {{"-c"}, [](auto& o) { return o.echo; }, "-c"},
        {{"--local-echo"}, [](auto& o) { return o.echo; }, "tio's echo"},
        {{"-e", "t"}, [](auto& o) { return o.escape == 0x14; }, "-e"},
        {{"-g", "f.log"}, [](auto& o) { return o.screen.logPath == "f.log"; }, "-g"},
        {{"--logfile", "f.log"}, [](auto& o) { return o.screen.logPath == "f.log"; }, "logfile"},
        {{"-t", "ATZ^M"}, [](auto& o) { return o.initString == "ATZ^M"; }, "-t"},
        {{"-x", "500"}, [](auto& o) { return o.exitAfterMs == 500; }, "-x"},
        {{"-q"}, [](auto& o) { return o.quiet; }, "-q"},
        {{"-l"}, [](auto& o) { return o.noLock; }, "-l"},
        {{"--nolock"}, [](auto& o) { return o.noLock; }, "--nolock"},
        {{"-r"}, [](auto& o) { return o.noReset; }, "-r"},
        {{"-i"}, [](auto& o) { return o.noInit; }, "-i"},
        {{"--lower-dtr", "--raise-rts"},
         [](auto& o) { return o.dtr == false && o.rts == true; },
         "picocom's lines"},
        {{"--dtr", "off"}, [](auto& o) { return o.dtr == false && !o.rts; }, "--dtr"},
        {{"--hexadecimal"}, [](auto& o) { return o.screen.hex; }, "tio's hex"},
        {{"--timestamp"},
         [](auto& o) { return o.screen.timestamps == tool::Timestamps::TimeOfDay; },
         "tio's"},
        {{"--timestamp-format", "iso8601"},
         [](auto& o) { return o.screen.timestamps == tool::Timestamps::Iso8601; },
         "format"},
        {{"--output-delay", "5", "--output-line-delay", "50"},
         [](auto& o) { return o.delayMs == 5 && o.lineDelayMs == 50; },
         "tio's delays"},
        {{"--emap", "crlf"}, [](auto& o) { return o.screen.emap != tool::ByteMap{}; }, "emap"},
        {{},
         [](auto& o) { return o.screen.emap == tool::parseByteMap("crcrlf,delbs", ""); },
         "picocom's echo map by default"},
        {{"--emap", "none"}, [](auto& o) { return o.screen.emap == tool::ByteMap{}; }, "none"},
        // Flags bundled as getopt takes them, a value option last.
        {{"-cq"}, [](auto& o) { return o.echo && o.quiet; }, "-cq"},
        {{"-crl"}, [](auto& o) { return o.echo && o.noReset && o.noLock; }, "-crl"},
        {{"-cb9600"}, [](auto& o) { return o.echo && o.line.bitRate == 9600; }, "-cb9600"},
        {{"-qb", "9600"}, [](auto& o) { return o.quiet && o.line.bitRate == 9600; }, "-qb 9600"},
        // The escape key: any control character a terminal can type.
        {{"-e", "]"}, [](auto& o) { return o.escape == 0x1D; }, "-e ]"},
        {{"-e", "^\\"}, [](auto& o) { return o.escape == 0x1C; }, "-e ^\\"},
        {{"-e", "C-x"}, [](auto& o) { return o.escape == 0x18; }, "-e C-x"},
        {{"-e", "B"}, [](auto& o) { return o.escape == 0x02; }, "-e B"},
        {{"--echo=YES", "--quiet=On"}, [](auto& o) { return o.echo && o.quiet; }, "case"},
        {{"--dtr", "OFF"}, [](auto& o) { return o.dtr == false; }, "--dtr OFF"},
        {{"-s", "ascii-xfr -sv", "-v", ""},
         [](auto& o) { return o.sendCmd == "ascii-xfr -sv" && o.receiveCmd.empty(); },
         "picocom's -s and -v"},
    };
    // A false check is reported with its label and the loop goes on. A UsageError thrown by parse
    // is not caught here, so it ends the test at that row without printing the label.
    for (const Case& c : cases)
        EXPECT_TRUE(c.holds(parse(c.args))) << c.what;
}

// A short spelling can be reported under its long name: -y x complains about --parity and -e about
// --escape. A flag given a value, as in -c=1, keeps the short name.
TEST(TermOptions, BadValuesAreRefusedWithTheOptionsName) {
    struct Case {
        std::vector<std::string> args;
        // Only a part of the error text, looked for anywhere in it, so the wording around it may
        // change freely.
        std::string message;
    };
    const Case cases[] = {
        {{"--omap", "crlf,"}, "--omap knows crlf, crcrlf"},
        {{"--imap", ""}, "--imap wants a list of maps"},
        {{"--imap", "crlf,,delbs"}, "not \"\""},
        {{"-y", "x"}, "--parity wants none, even, odd, mark or space"},
        {{"-f", "y"}, "--flow wants none, hard"},
        {{"--dtr", "low"}, "--dtr wants on or off"},
        {{"-c=1"}, "-c takes no value"},
        {{"-cz"}, "-c takes no value"},
        {{"-e", "["}, "--escape wants a letter or one of"}, // Escape itself: arrow keys send it
        {{"-e", "i"}, "--escape wants a letter or one of"}, // Tab
        {{"-e", "ab"}, "--escape wants a letter or one of"},
        {{"--echo=maybe"}, "--echo is on or off, not \"maybe\""},
        {{"--reconnect="}, "--reconnect is on or off, not \"\""},
        {{"--timestamp-format", "unix"}, "--timestamp-format wants time, iso8601 or delta"},
    };
    for (const Case& c : cases) {
        // The try sits inside the loop so that one refused row does not keep the later ones from
        // running.
        try {
            parse(c.args);
            // Reached only if parse returned normally. Naming the row by args[0] requires at least
            // one argument in each row of this table.
            ADD_FAILURE() << c.args[0] << " was taken";
        } catch (const tool::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A long flag with =on or =off on the command line: a profile's flag is
// turned off for one session, parsed over the profile's options.
TEST(TermOptions, ALongFlagTakesOnOrOffAfterAnEqualsSign) {
    TermOptions o;
    // An empty string means the option was accepted. These are ASSERTs because the test later
    // expects both flags to be off, which would prove nothing if they had never been turned on.
    ASSERT_EQ(tool::applyTermOption(o, "reconnect", "yes"), "");
    ASSERT_EQ(tool::applyTermOption(o, "local-echo", "yes"), "");
    const std::vector<std::string> args = {"--reconnect=off", "--local-echo=no", "--quiet=yes",
                                           "--lower-dtr=on"};
    const std::vector<std::string_view> views(args.begin(), args.end());
    // This form writes into the o that already holds the profile's settings, so it must come after
    // them for the command line to win.
    tool::parseTermOptions(views, o);
    EXPECT_FALSE(o.reconnect);
    EXPECT_FALSE(o.echo);
    EXPECT_TRUE(o.quiet);
    // Turning lower-dtr on stores false in dtr. The comparison is with a filled optional because
    // testing dtr as a condition would ask whether it is set, not which level it holds.
    EXPECT_EQ(o.dtr, std::optional<bool>(false));
}

// A profile gives name=value pairs: a flag takes on/off words.
TEST(TermOptions, OneOptionAppliedByName) {
    // Here names come without dashes and a bad value comes back as a returned message, where
    // parseTermOptions throws UsageError.
    TermOptions o;
    EXPECT_EQ(tool::applyTermOption(o, "baudrate", "57600"), "");
    EXPECT_EQ(o.line.bitRate, 57600u);
    EXPECT_EQ(tool::applyTermOption(o, "echo", "yes"), "");
    EXPECT_TRUE(o.echo);
    // The same o is used again on purpose: off has to overwrite the true left by yes, not merely
    // match a default.
    EXPECT_EQ(tool::applyTermOption(o, "echo", "off"), "");
    EXPECT_FALSE(o.echo);
    // Full messages are compared from here on, so any rewording breaks these lines. The flag's
    // message has no dashes in front of the name, while the one for baud does.
    EXPECT_EQ(tool::applyTermOption(o, "echo", "maybe"), "echo is on or off, not \"maybe\"");
    EXPECT_EQ(tool::applyTermOption(o, "baud", "fast"),
              "--baud wants a number from 1 to 4000000, not \"fast\"");
    EXPECT_EQ(tool::applyTermOption(o, "speed", "1"), "unknown option speed");
}

} // namespace
