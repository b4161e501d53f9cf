/*
 * Turns command-line words, and single name and value pairs, into a TermOptions through one table
 * that also feeds the help text. A row of kOptions holds an option's names, its help and a lambda
 * that checks a value and stores it. parseTermOptions walks a whole argument list and
 * applyTermOption takes one setting; both find the row and run its lambda, so a value meets the
 * same checks either way. Bad input travels as UsageError, which parseTermOptions lets through and
 * applyTermOption turns into returned text. Options take effect in the order given, and a port and
 * a match rule displace each other.
 */
#include "term/options.h"

#include "command_line.h"
#include "term/keys.h"
#include "term/profile_file.h"

#include <array>
#include <utility>

namespace tool {

namespace {

using O = TermOptions;

// Being noreturn, it lets the parsers below end in a call to it with no return value after it. A
// bad --stop-like value reads: --parity wants none, even, ..., not "x".
[[noreturn]] void wrong(std::string_view option, std::string_view wants, std::string_view text) {
    throw UsageError("--" + std::string(option) + " wants " + std::string(wants) + ", not \"" +
                     std::string(text) + "\"");
}

// The dashes are added here, so callers pass the bare name and the message still shows the option
// as it is typed.
uint32_t number(std::string_view text, std::string_view option, uint32_t min, uint32_t max) {
    return parseNumber(text, "--" + std::string(option), min, max);
}

// An empty optional from parseYesNo means the text was neither yes nor no; that case ends in
// wrong(), which throws.
bool onOff(std::string_view text, std::string_view option) {
    if (const std::optional<bool> on = parseYesNo(text)) return *on;
    wrong(option, "on or off", text);
}

// The result is the index of the name in the array, so the order of the names is part of the
// setting: none is 0, even 1, odd 2, mark 3, space 4. parityName below lists them in the same
// order and has to change with this one.
int32_t parseParity(std::string_view text) {
    static constexpr std::array<std::string_view, 5> names = {"none", "even", "odd", "mark",
                                                              "space"};
    // Either the whole name or its first letter matches, by case: "e" and "even" both give 1. The
    // five first letters differ, so a new name must not share one.
    for (size_t i = 0; i < names.size(); ++i)
        if (text == names[i] || text == names[i].substr(0, 1)) return static_cast<int32_t>(i);
    wrong("parity", "none, even, odd, mark or space (or n, e, o, m, s)", text);
}

// picocom's x, h, n and tio's soft, hard, none.
void parseFlow(O& o, std::string_view text) {
    // Each branch writes both fields, so nothing of an earlier --flow is left: soft and then hard
    // ends with xonXoff off again.
    if (text == "none" || text == "n") {
        o.noRtsCts = true;
        o.xonXoff = false;
    } else if (text == "hard" || text == "h" || text == "rtscts") {
        // Hard flow control is stored as the absence of a ban: noRtsCts goes back to false, and no
        // field here demands RTS/CTS.
        o.noRtsCts = false;
        o.xonXoff = false;
    } else if (text == "soft" || text == "x" || text == "s" || text == "xonxoff") {
        o.noRtsCts = true;
        o.xonXoff = true;
    } else {
        wrong("flow", "none, hard (RTS/CTS) or soft (XON/XOFF); or n, h, x", text);
    }
}

// No text gives Timestamps::Off, so naming a format is enough to turn the stamps on, without
// --timestamps.
Timestamps parseTimestampFormat(std::string_view text) {
    if (text == "time" || text == "24hour") return Timestamps::TimeOfDay;
    if (text == "iso8601") return Timestamps::Iso8601;
    if (text == "delta" || text == "24hour-delta") return Timestamps::Delta;
    wrong("timestamp-format", "time, iso8601 or delta", text);
}

// A letter or one of @ [ \ ] ^ _ names its control character (a is
// Ctrl-A, ] is Ctrl-]), and so do "^]" and "C-]". The control characters
// the terminal cannot take as the escape (NUL, Tab, LF, CR, Escape) are
// refused.
uint8_t parseEscape(std::string_view text) {
    // The size test leaves a lone "^" whole, which then stands for Ctrl-^ (0x1E), while "^]" is
    // cut to "]".
    if (text.size() == 2 && text[0] == '^') text.remove_prefix(1);
    if (text.size() == 3 && (text[0] == 'C' || text[0] == 'c') && text[1] == '-')
        text.remove_prefix(2);
    if (text.size() == 1) {
        // Lower case is folded to upper before the range test: a (0x61) becomes A (0x41), whose
        // low five bits are 1, Ctrl-A.
        const auto c =
            static_cast<uint8_t>(text[0] >= 'a' && text[0] <= 'z' ? text[0] - 0x20 : text[0]);
        const auto control = static_cast<uint8_t>(c & 0x1F);
        // The mask alone would give a control value for other characters too: the digit 1 (0x31)
        // would come out as 0x11. Only @ to _ may pass.
        const bool named = c >= '@' && c <= '_';
        if (named && control != 0 && control != '\t' && control != '\n' && control != '\r' &&
            control != 0x1B)
            return control;
    }
    wrong("escape", "a letter or one of \\ ] ^ _ (a for Ctrl-A, ] for Ctrl-])", text);
}

// The text after "needs" comes from the caller, so --log with an empty value says: --log needs a
// file name.
std::string nonEmpty(std::string_view text, std::string_view option, std::string_view what) {
    if (text.empty()) throw UsageError("--" + std::string(option) + " needs " + std::string(what));
    return std::string(text);
}

// The table. Values are checked here, so a bad one names its option.
const TermOption kOptions[] = {
    {'b', "baud", "baudrate", "N", "bit rate (default 115200)",
     [](O& o, std::string_view v) { o.line.bitRate = number(v, "baud", 1, 4'000'000); }},
    {'y', "parity", "", "P", "parity: none, even, odd, mark or space (default none)",
     [](O& o, std::string_view v) { o.line.parity = parseParity(v); }},
    {'d', "data", "databits", "N", "data bits, 5 to 8 (default 8)",
     [](O& o, std::string_view v) {
         // The range is checked while the number is unsigned, so the cast to the signed field
         // cannot change the value.
         o.line.dataBits = static_cast<int32_t>(number(v, "data", 5, 8));
     }},
    {'p', "stop", "stopbits", "N", "stop bits, 1 or 2 (default 1)",
     [](O& o, std::string_view v) {
         o.line.stopBits = static_cast<int32_t>(number(v, "stop", 1, 2));
     }},
    {'f', "flow", "", "F",
     "flow control: hard (RTS/CTS, kept when CTS is seen; the default), soft (XON/XOFF) or none",
     [](O& o, std::string_view v) { parseFlow(o, v); }},
    {0, "xonxoff", "", "", "software flow control (XON/XOFF), as --flow soft",
     [](O& o, std::string_view v) { o.xonXoff = v == "on"; }},
    {0, "no-rtscts", "", "", "no hardware flow control (RTS/CTS), even when CTS is seen",
     [](O& o, std::string_view v) { o.noRtsCts = v == "on"; }},
    {0, "dtr", "", "on|off", "DTR right after the open (the open itself raises it briefly)",
     [](O& o, std::string_view v) { o.dtr = onOff(v, "dtr"); }},
    {0, "rts", "", "on|off", "RTS right after the open",
     [](O& o, std::string_view v) { o.rts = onOff(v, "rts"); }},
    {0, "lower-dtr", "", "", "as --dtr off", [](O& o, std::string_view v) { o.dtr = v != "on"; }},
    {0, "raise-dtr", "", "", "as --dtr on", [](O& o, std::string_view v) { o.dtr = v == "on"; }},
    {0, "lower-rts", "", "", "as --rts off", [](O& o, std::string_view v) { o.rts = v != "on"; }},
    {0, "raise-rts", "", "", "as --rts on", [](O& o, std::string_view v) { o.rts = v == "on"; }},
    {0, "dtr-pulse", "dtr-pulse-duration", "MS", "how long the p key drops DTR (default 100)",
     [](O& o, std::string_view v) { o.dtrPulseMs = number(v, "dtr-pulse", 1, 60'000); }},
    {'r', "noreset", "no-reset", "", "closing does not drop DTR: HUPCL is cleared, as picocom does",
     [](O& o, std::string_view v) { o.noReset = v == "on"; }},
    {'i', "noinit", "no-init", "",
     "open with the line settings the port has (the other line options are ignored)",
     [](O& o, std::string_view v) { o.noInit = v == "on"; }},
    {'l', "no-lock", "nolock", "", "do not take the port-in-use lock (flock on the device)",
     [](O& o, std::string_view v) { o.noLock = v == "on"; }},
    {0, "reconnect", "", "",
     "when the device goes, wait for it to come back and go on; a network port whose connection "
     "closes is connected again once a second",
     [](O& o, std::string_view v) { o.reconnect = v == "on"; }},
    {'c', "echo", "local-echo", "",
     "show what you type (local echo), through --emap (default crcrlf,delbs, as picocom)",
     [](O& o, std::string_view v) { o.echo = v == "on"; }},
    {0, "imap", "", "MAPS", "map received bytes before showing them (MAPS below)",
     [](O& o, std::string_view v) { o.screen.imap = parseByteMap(v, "--imap"); }},
    {0, "omap", "", "MAPS", "map typed bytes before sending them",
     [](O& o, std::string_view v) { o.omap = parseByteMap(v, "--omap"); }},
    {0, "emap", "", "MAPS",
     "map what local echo shows (after --omap; default crcrlf,delbs; none for no map)",
     [](O& o, std::string_view v) { o.screen.emap = parseByteMap(v, "--emap"); }},
    {'g', "log", "logfile log-file", "FILE",
     "append everything received to FILE, a regular file of yours or a new one (a link, a FIFO, "
     "a device or another user's file is refused before the port is opened); raw unless "
     "--timestamps or --log-sent put it in lines",
     [](O& o, std::string_view v) { o.screen.logPath = nonEmpty(v, "log", "a file name"); }},
    {0, "log-sent", "", "", "log what is sent as well, each line marked > (sent) or < (received)",
     [](O& o, std::string_view v) { o.screen.logSent = v == "on"; }},
    {0, "log-raw", "", "",
     "the log is the bytes as they came, without stamps or marks, whatever else is on",
     [](O& o, std::string_view v) { o.screen.logRaw = v == "on"; }},
    {0, "timestamps", "timestamp", "", "show the time at the start of each line, and in the log",
     [](O& o, std::string_view v) {
         // Turning stamps on keeps a format already chosen, so --timestamps and --timestamp-format
         // iso8601 give iso8601 in either order. Turning them off forgets the format: a later "on"
         // starts again from the time of day.
         if (v != "on")
             o.screen.timestamps = Timestamps::Off;
         else if (o.screen.timestamps == Timestamps::Off)
             o.screen.timestamps = Timestamps::TimeOfDay;
     }},
    {0, "timestamp-format", "", "F",
     "time stamps as time (of day, the default), iso8601, or delta (since the line before)",
     [](O& o, std::string_view v) { o.screen.timestamps = parseTimestampFormat(v); }},
    {0, "hex", "hexadecimal", "", "show received bytes as hex with their text",
     [](O& o, std::string_view v) { o.screen.hex = v == "on"; }},
    {'e', "escape", "", "KEY",
     "the escape key is Ctrl-KEY: a letter or one of \\ ] ^ _ (default a; ] for Ctrl-])",
     [](O& o, std::string_view v) { o.escape = parseEscape(v); }},
    {0, "delay", "output-delay", "MS", "pause after each character sent",
     [](O& o, std::string_view v) { o.delayMs = number(v, "delay", 0, 10'000); }},
    {0, "line-delay", "output-line-delay", "MS", "pause after each line end (CR or LF) sent",
     [](O& o, std::string_view v) { o.lineDelayMs = number(v, "line-delay", 0, 10'000); }},
    {'t', "initstring", "", "STRING", "send STRING (caret escapes, as --send) right after the open",
     [](O& o, std::string_view v) { o.initString = std::string(v); }},
    {0, "send", "", "STRING",
     "send STRING, print what comes back and exit; exit status 1 when nothing comes. A caret "
     "starts an escape: ^M is CR, ^J LF, ^^ a caret, ^~ a pause of half a second",
     [](O& o, std::string_view v) { o.send = std::string(v); }},
    {0, "wait", "", "MS",
     "with --send, or once piped input has gone out: how long to wait for an answer, and the "
     "most the exchange takes, however the device talks; with --expect and no --timeout, the "
     "bound for the match (default 2000)",
     [](O& o, std::string_view v) { o.waitMs = number(v, "wait", 0, 600'000); }},
    {'s', "send-cmd", "", "CMD",
     "the s key's program and its arguments, the file names typed are added (default sz -vv; "
     "ascii-xfr -sv for a plain text file; empty: the key does nothing)",
     [](O& o, std::string_view v) { o.sendCmd = std::string(v); }},
    {'v', "receive-cmd", "", "CMD",
     "the r key's program and its arguments, the words typed are added (default rz -vv; "
     "ascii-xfr -rv, then the file name, for text)",
     [](O& o, std::string_view v) { o.receiveCmd = std::string(v); }},
    {0, "expect", "", "REGEX",
     "end the session once what arrives matches REGEX (ECMAScript; given again, the next is "
     "looked for after it): exit status 0, or 1 when --timeout (else --wait) runs out first",
     [](O& o, std::string_view v) { o.expect.emplace_back(v); }},
    {0, "timeout", "", "MS",
     "end the run after MS whatever comes, exit status 1 (a bound for a chatty device)",
     [](O& o, std::string_view v) { o.timeoutMs = number(v, "timeout", 1, 86'400'000); }},
    {'x', "exit-after", "", "MS",
     "end the session after MS with nothing sent or received (traffic starts it again: "
     "--timeout bounds a device that keeps talking)",
     [](O& o, std::string_view v) { o.exitAfterMs = number(v, "exit-after", 1, 86'400'000); }},
    {'q', "quiet", "", "", "no lines of the terminal's own but errors",
     [](O& o, std::string_view v) { o.quiet = v == "on"; }},
    {0, "virtual-modem", "", "",
     "use the built-in virtual modem as the port (COMn names it, default COM1)",
     [](O& o, std::string_view v) { o.virtualModem = v == "on"; }},
    {0, "match", "", "RULE",
     "open the first serial device present that meets RULE (below), in device name order; with "
     "--reconnect, wait for one",
     [](O& o, std::string_view v) {
         // The rule is parsed before the port is dropped, so an exception from the parse leaves
         // both fields as they were.
         o.match = DeviceMatch::parse(v);
         // A rule displaces a port set earlier, such as one already in the options when the
         // command line is read. parseTermOptions does the reverse for a PORT.
         o.port.reset();
     }},
    {'h', "help", "", "", "show this help", [](O& o, std::string_view v) { o.help = v == "on"; }},
};

// Aliases are words parted by one space, as in "logfile log-file", and whole words are compared,
// so "log" does not match there. A row with no aliases matches nothing, not even an empty name.
bool hasAlias(const TermOption& o, std::string_view name) {
    std::string_view rest = o.aliases;
    while (!rest.empty()) {
        const size_t space = rest.find(' ');
        // On the last word space is npos, and substr then takes all that is left.
        if (rest.substr(0, space) == name) return true;
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    return false;
}

// Rows without a short name hold 0, which no typed letter equals. Case counts.
const TermOption* findShort(char letter) {
    for (const TermOption& o : kOptions)
        if (o.shortName == letter) return &o;
    return nullptr;
}

// "on" or "off" from a flag's value in a setting; empty when it is neither.
std::string_view flagValue(std::string_view text) {
    // A flag named with no value is on. The empty result is kept for text that is neither, so
    // callers test for it before they apply anything.
    if (text.empty()) return "on";
    if (const std::optional<bool> on = parseYesNo(text)) return *on ? "on" : "off";
    return {};
}

// Words of text in lines of at most width columns, each line after the
// first starting at indent.
std::string wrap(std::string_view text, size_t column, size_t indent, size_t width) {
    // The column is where the text starts on its first line, since the caller has already written
    // that far; the first line itself gets no indentation here.
    std::string out;
    while (!text.empty()) {
        const size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        // The 1 is the blank before the word: at column 70 of 80 a word of 9 still fits and one of
        // 10 moves down. The second test keeps a word too long for any line from being pushed down
        // again and leaving a blank line.
        if (column + word.size() + 1 > width && column > indent) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (!out.empty()) {
            // Blanks go between words of the same line; after a break the indentation takes their
            // place.
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    }
    return out;
}

} // namespace

std::span<const TermOption> termOptions() {
    return kOptions;
}

// The name comes without its dashes and may be an alias; the row found still carries the main
// name. The pointer is into the static table, so it needs no owner and stays valid.
const TermOption* findTermOption(std::string_view name) {
    for (const TermOption& o : kOptions)
        if (o.name == name || hasAlias(o, name)) return &o;
    return nullptr;
}

// An empty string means the setting was taken; any other text is the message for the user. The
// value is checked before it is stored, so a refused one leaves the old setting in place.
std::string applyTermOption(TermOptions& options, std::string_view name, std::string_view value) {
    const TermOption* option = findTermOption(name);
    if (!option) return "unknown option " + std::string(name);
    try {
        if (option->isFlag()) {
            // The flags' lambdas compare with the exact word "on", so yes or no in another
            // spelling has to be brought to "on" or "off" first; passed on as typed, "yes" would
            // count as off. For lower-dtr, "off" sets dtr to true.
            const std::string_view flag = flagValue(value);
            if (flag.empty())
                return std::string(name) + " is on or off, not \"" + std::string(value) + "\"";
            option->apply(options, flag);
        } else {
            option->apply(options, value);
        }
    } catch (const UsageError& e) {
        // UsageError becomes text here; other exceptions go on to the caller.
        return e.what();
    }
    return {};
}

TermOptions parseTermOptions(Args args) {
    TermOptions o;
    parseTermOptions(args, o);
    return o;
}

// Works on top of what o already holds, so options from elsewhere can be laid down first and
// overridden here. An exception partway leaves o with the options read up to then.
void parseTermOptions(Args args, TermOptions& o) {
    // These note what this call has seen, not what o held before: a PORT may replace an earlier
    // rule, but giving both in one argument list is an error.
    bool portGiven = false, matchGiven = false;
    ArgReader r(args);
    while (!r.done()) {
        if (!r.next()) {
            const std::string_view arg = r.name();
            // A lone "@" is too short to name a profile and is taken as a PORT.
            if (arg.size() > 1 && arg[0] == '@') { // a profile's name
                // Naming the same profile twice passes; a different name is refused, also when
                // o.profile was set before this call.
                if (o.profile && *o.profile != arg.substr(1))
                    throw UsageError("more than one @PROFILE");
                o.profile = std::string(arg.substr(1));
                continue;
            }
            if (portGiven) throw UsageError("more than one PORT");
            portGiven = true;
            o.port = std::string(arg);
            // The later choice of device wins over a rule already in o, as --match does to a port.
            o.match.reset();
            continue;
        }
        const TermOption* option = nullptr;
        // With "-cq", c is applied inside the loop and q, the last letter, after it. An option
        // that takes a value also ends the bundle, and the text after its letter is left to be
        // read as that value.
        for (;;) { // flags bundled as "-cq" one after the other
            const std::string_view name = r.name();
            option =
                name.substr(0, 2) == "--" ? findTermOption(name.substr(2)) : findShort(name[1]);
            // The lines below read through option, so this relies on r.unknown() not returning.
            if (!option) r.unknown();
            if (name.substr(0, 2) == "--" || !option->isFlag() || !r.hasInlineValue()) break;
            option->apply(o, "on");
            // What follows a flag's letter must start with another short option, or it is a value
            // the flag cannot take.
            if (!findShort(r.value()[0])) r.noValue(); // "-c=yes": -c takes no value
            r.nextBundled();
        }
        const std::string_view name = r.name();
        if (option->isFlag() && name.substr(0, 2) == "--" && r.hasInlineValue()) {
            // --reconnect=off: what a profile turned on, off for this session.
            const std::string_view flag = flagValue(r.value());
            // flagValue takes empty text as on, which suits a bare name in a setting; here
            // "--reconnect=" has its sign but no word, so the second test refuses it.
            if (flag.empty() || r.value().empty())
                throw UsageError(std::string(name) + " is on or off, not \"" +
                                 std::string(r.value()) + "\"");
            option->apply(o, flag);
        } else if (option->isFlag()) {
            r.noValue();
            option->apply(o, "on");
        } else {
            option->apply(o, r.value());
        }
        // Looking at the last option of a bundle is enough, since those applied inside the loop
        // are flags and match takes a value. The row's main name is compared, not the typed one.
        matchGiven = matchGiven || option->name == "match";
    }
    // Checked after the last argument so that the order of PORT and --match makes no difference.
    if (portGiven && matchGiven) throw UsageError("a PORT and --match: give one of them");
}

// Options, maps and keys are listed from their tables, so a new row appears in the help by itself;
// the usage lines, the RULE list and the closing notes are fixed text to be kept in step by hand.
std::string termUsage() {
    constexpr size_t kWidth = 80;
    constexpr size_t kHelpColumn = 26;
    std::string out = R"(usage: comport term PORT [options]
       comport term --match RULE [options]
       comport term @PROFILE [PORT | --match RULE] [options]
       comport term [COMn] --virtual-modem [options]

An interactive terminal on a serial port, pipe or network port: what you
type is sent, what arrives is shown. PORT is COMn, a device name (ttyUSB0 is
/dev/ttyUSB0), a device path (/dev/serial/by-id/..., ./ttyV0), \PIPE\name,
the path of a Unix-domain socket, or a port server's rfc2217://HOST:PORT
(RFC 2217, as ser2net's telnet(rfc2217) accepter) or tcp://HOST:PORT (raw).
The short options are picocom's.

@PROFILE takes the options of [PROFILE] in ~/.config/comport/config (or
$XDG_CONFIG_HOME/comport/config) over those of its [default] section; the
command line overrides both. "man comport" tells the file's format.

)";
    for (const TermOption& o : kOptions) {
        std::string head = "  ";
        // The four blanks are as wide as "-b, ", which lines up the long names of options that
        // have no short one.
        head += o.shortName ? std::string("-") + o.shortName + ", " : "    ";
        head += "--" + std::string(o.name);
        if (!o.isFlag()) head += " " + std::string(o.value);
        std::string help(o.help);
        if (!o.aliases.empty()) {
            std::string also;
            for (size_t at = 0; at < o.aliases.size();) {
                // The min turns npos into the end of the text, so the last alias is cut at its
                // true length and at then passes the end and stops the loop.
                const size_t space = std::min(o.aliases.find(' ', at), o.aliases.size());
                also += std::string(also.empty() ? "" : ", ") + "--" +
                        std::string(o.aliases.substr(at, space - at));
                at = space + 1;
            }
            help += " (also " + also + ")";
        }
        // At least one blank must stand between head and help. "  -b, --baud N" has 14 characters
        // and gets 12 blanks; "--timestamp-format F" with its margin fills all 26, so its help
        // starts on the next line.
        if (head.size() + 1 > kHelpColumn) {
            out += head + "\n" + std::string(kHelpColumn, ' ');
        } else {
            out += head + std::string(kHelpColumn - head.size(), ' ');
        }
        out += wrap(help, kHelpColumn, kHelpColumn, kWidth) + "\n";
    }
    out += "\nMAPS is a comma-separated list of:\n";
    // The padding is an unsigned subtraction, so a map's name may have at most 10 characters.
    for (const MapName& m : mapNames())
        out += "  " + std::string(m.name) + std::string(10 - m.name.size(), ' ') +
               std::string(m.meaning) + "\n";
    out += "Escape sequences pass raw unless spchex maps ESC.\n";
    out += "\nRULE is a comma-separated list of conditions, all of which must hold:\n"
           "  VVVV:PPPP      USB vendor and product ID, hex (0403:6001)\n"
           "  serial:TEXT    the USB serial number\n"
           "  driver:NAME    the kernel driver (ftdi_sio, cdc_acm, pl2303)\n"
           "  by-id:GLOB     a /dev/serial/by-id name, a shell pattern (*FTDI*)\n";
    out += "\nKeys: the escape key (Ctrl-A) followed by\n";
    // Two blanks, the key and two blanks make the 5 columns given to wrap as both start and
    // indentation.
    for (const TermKey& k : termKeys())
        out += "  " + std::string(1, k.key) + "  " + wrap(k.help, 5, 5, kWidth) + "\n";
    out += "  the escape key again: send it\n";
    return out;
}

// The reverse of parseEscape: 1 gives Ctrl-A and 0x1D gives Ctrl-]. The mask keeps the character
// within @ to _ for any byte.
std::string escapeName(uint8_t escape) {
    return std::string("Ctrl-") + static_cast<char>((escape & 0x1F) + '@');
}

std::string parityName(int32_t parity) {
    static constexpr std::array<const char*, 5> names = {"none", "even", "odd", "mark", "space"};
    // The range is tested before the cast, so a negative or unknown value gives "?" and does not
    // index the array.
    return parity >= 0 && parity < 5 ? names[static_cast<size_t>(parity)] : "?";
}

} // namespace tool
