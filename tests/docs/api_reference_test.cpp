// The reference documents stay true to what they describe: docs/API.md has
// every method of the one method table, in release order, with its C
// signature and what it waits for and does with no port open; the README's
// examples are the ones CI builds and runs; the manual page names every
// subcommand and option the tool's help lists, and every environment
// variable the library and the tool read; tests/README.md's test index
// covers every source file.
#include <gtest/gtest.h>

#include <comport.h>

#include "term/keys.h"
#include "term/options.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Method {
    int slot;
    std::string name;
    std::string signature; // as a C client sees it
};

std::string parameters(std::string params) {
    // "()" or "(, T a, U b)" from the table: the part after the object.
    return params.substr(1, params.size() - 2);
}

const std::vector<Method>& methods() {
    static const std::vector<Method> table = {
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    {slot, #name,                                                                                  \
     std::string(#kind) == "V"                                                                     \
         ? "void ComPort_" #name "(ComPort* self" + parameters(#params) + ")"                      \
         : "int32_t ComPort_" #name "(ComPort* self" + parameters(#params) + ")"},
#include "comport_methods.h"
#undef COMPORT_METHOD
    };
    return table;
}

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The sections of a Markdown text under "### N. Name" headings, in order.
std::vector<std::pair<std::string, std::string>> methodSections(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> sections;
    std::istringstream lines(text);
    const std::regex heading(R"(### (\d+)\. (\w+))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, heading))
            sections.push_back({m[1].str() + ". " + m[2].str(), ""});
        else if (line.rfind("## ", 0) == 0 && !sections.empty())
            break; // the next chapter
        else if (!sections.empty())
            sections.back().second += line + "\n";
    }
    return sections;
}

TEST(ApiReference, EveryMethodInReleaseOrderWithSignatureWaitAndNoPortBehaviour) {
    std::string text = readFile(COMPORT_API_REFERENCE);
    ASSERT_FALSE(text.empty()) << COMPORT_API_REFERENCE;
    auto sections = methodSections(text);
    ASSERT_EQ(sections.size(), methods().size()) << "methods documented";
    for (size_t i = 0; i < methods().size(); ++i) {
        const Method& m = methods()[i];
        const auto& [title, body] = sections[i];
        SCOPED_TRACE(m.name);
        EXPECT_EQ(title, std::to_string(m.slot) + ". " + m.name);
        EXPECT_NE(body.find("`" + m.signature + "`"), std::string::npos)
            << "no signature line `" << m.signature << "`";
        EXPECT_NE(body.find("**Waits:**"), std::string::npos);
        EXPECT_NE(body.find("**No port open:**"), std::string::npos);
    }
}

// The examples in the README are tests/install/hello/hello.c and
// reconnect.c, which CI builds with -pedantic -Werror and runs on ptys.
TEST(ApiReference, ReadmeExamplesAreTheOnesCiRuns) {
    std::string readme = readFile(COMPORT_README);
    for (const char* path : {COMPORT_HELLO, COMPORT_RECONNECT}) {
        std::string example = readFile(path);
        ASSERT_FALSE(example.empty()) << path;
        EXPECT_NE(readme.find("```c\n" + example + "```\n"), std::string::npos)
            << "README's example differs from " << path;
    }
}

std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string out;
    char chunk[4096];
    size_t n;
    while (pipe && (n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0)
        out.append(chunk, n);
    return out;
}

// Man pages escape hyphens: "\-\-baud" reads "--baud".
std::string unescapedManPage() {
    std::string page = readFile(COMPORT_MAN_PAGE);
    return std::regex_replace(page, std::regex(R"(\\-)"), "-");
}

TEST(ManPage, NamesEverySubcommandAndOptionTheToolLists) {
    std::string page = unescapedManPage();
    ASSERT_FALSE(page.empty());
    std::string help = run(std::string(COMPORT_TOOL) + " --help") +
                       run(std::string(COMPORT_TOOL) + " term --help") +
                       run(std::string(COMPORT_TOOL) + " demo --help");
    const std::regex word(R"((^|\n)  (demo|term|status|list)\b|(--[a-z][a-z-]+))");
    int seen = 0;
    for (std::sregex_iterator it(help.begin(), help.end(), word), end; it != end; ++it) {
        std::string name = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
        if (name == "--help") continue;
        ++seen;
        EXPECT_NE(page.find(name), std::string::npos) << name << " is not in comport(1)";
    }
    EXPECT_GT(seen, 10) << "the tool's help lists its subcommands and options:\n" << help;
}

// tests/README.md's test index has a row for every source file of the
// product, and every source and test file a row names exists.
TEST(TestIndex, EverySourceHasARowAndEveryNamedFileExists) {
    namespace fs = std::filesystem;
    const fs::path root = COMPORT_SOURCE_DIR;
    const std::string readme = readFile((root / "tests/README.md").c_str());
    const size_t start = readme.find("## Test index");
    ASSERT_NE(start, std::string::npos) << "tests/README.md has no test index";
    std::istringstream lines(readme.substr(start));
    const std::regex row(R"(^\| `([^`]+)` \|(.*)\|\s*$)");
    const std::regex named("`(tests/[^`]+)`");
    std::set<std::string> indexed;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        const std::string source = m[1].str();
        indexed.insert(source);
        EXPECT_TRUE(fs::is_regular_file(root / source)) << source << " is indexed but not there";
        const std::string tests = m[2].str();
        int named_ = 0;
        for (std::sregex_iterator it(tests.begin(), tests.end(), named), end; it != end; ++it) {
            ++named_;
            EXPECT_TRUE(fs::is_regular_file(root / (*it)[1].str()))
                << source << "'s row names " << (*it)[1] << ", which is not there";
        }
        EXPECT_GT(named_, 0) << source << "'s row names no test file";
    }
    int sources = 0;
    for (const char* dir : {"platform", "comport", "binding", "tools"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
            ++sources;
            const std::string source = fs::relative(entry.path(), root).string();
            EXPECT_TRUE(indexed.count(source)) << source << " has no row in the test index";
        }
    }
    EXPECT_GT(sources, 40) << "no sources found under " << root;
}

// The variables are read by name (secure_getenv("COMPORT_TRACE")) or by a
// prefix ("COMPORT_DEVICE_COM" + n): every such literal is in ENVIRONMENT.
TEST(ManPage, EnvironmentNamesEveryVariableTheCodeReads) {
    std::string page = unescapedManPage();
    size_t start = page.find(".SH ENVIRONMENT");
    ASSERT_NE(start, std::string::npos) << "comport(1) has no ENVIRONMENT section";
    std::string section = page.substr(start, page.find(".SH ", start + 1) - start);
    const std::regex variable(R"re("((COMPORT|XDG)_[A-Z0-9_]*))re");
    int seen = 0;
    for (const char* dir : {"platform", "comport", "binding", "tools"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 std::string(COMPORT_SOURCE_DIR) + "/" + dir)) {
            if (!entry.is_regular_file()) continue;
            std::string code = readFile(entry.path().c_str());
            for (std::sregex_iterator it(code.begin(), code.end(), variable), end; it != end;
                 ++it) {
                ++seen;
                EXPECT_NE(section.find((*it)[1].str()), std::string::npos)
                    << (*it)[1] << " (read in " << entry.path().string()
                    << ") is not in comport(1)'s ENVIRONMENT";
            }
        }
    }
    EXPECT_GE(seen, 5) << "no environment variable found in the sources";
}

} // namespace

namespace {

// The text with roff's font changes and escaped hyphens, and Markdown's
// backticks, taken out: "\\fB\\-b\\fR, \\fB\\-\\-baud\\fR" and "`-b`, `--baud`" both
// read "-b, --baud".
std::string plain(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\e)"), "\\");
    return std::regex_replace(text, std::regex("`"), "");
}

std::vector<std::string> aliases(std::string_view list) {
    std::vector<std::string> out;
    std::istringstream words{std::string(list)};
    for (std::string w; words >> w;)
        out.push_back("--" + w);
    return out;
}

TEST(ToolDocs, ManPageAndReadmeDescribeEveryTermOptionAndKey) {
    const std::string page = plain(readFile(COMPORT_MAN_PAGE));
    const std::string readme = plain(readFile(COMPORT_README));
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(readme.empty());
    for (const tool::TermOption& o : tool::termOptions()) {
        // The entry's head as both write it: "-b, --baud N" or "--xonxoff".
        std::string head = o.shortName ? std::string("-") + o.shortName + ", " : "";
        head += "--" + std::string(o.name);
        if (!o.isFlag()) head += " " + std::string(o.value);
        EXPECT_NE(page.find("\n" + head + "\n"), std::string::npos) << head << " in comport(1)";
        EXPECT_NE(readme.find("| " + head + " |"), std::string::npos) << head << " in README";
        for (const std::string& alias : aliases(o.aliases)) {
            EXPECT_NE(page.find(alias), std::string::npos) << alias << " in comport(1)";
            EXPECT_NE(readme.find(alias), std::string::npos) << alias << " in README";
        }
    }
    for (const tool::TermKey& k : tool::termKeys()) {
        const std::string key(1, k.key);
        EXPECT_NE(page.find(".B " + key + "\n" + std::string(k.help)), std::string::npos)
            << "key " << key << " in comport(1)";
        EXPECT_NE(readme.find("| " + key + " | " + std::string(k.help) + " |"), std::string::npos)
            << "key " << key << " in README";
    }
    for (const tool::MapName& m : tool::mapNames()) {
        EXPECT_NE(page.find(".B " + std::string(m.name) + "\n" + std::string(m.meaning)),
                  std::string::npos)
            << "map " << m.name << " in comport(1)";
        EXPECT_NE(readme.find("| " + std::string(m.name) + " | " + std::string(m.meaning)),
                  std::string::npos)
            << "map " << m.name << " in README";
    }
    // The table beside picocom's and tio's options.
    EXPECT_NE(page.find(".SS picocom and tio"), std::string::npos);
    EXPECT_NE(page.find("picocom\ttio\tcomport term"), std::string::npos);
}

// picocom's command keys (picocom(1), COMMANDS), written out here so that
// the table cannot drift from them: each does picocom's command, as the
// letter and as Ctrl with the letter; the terminal's own keys are on keys
// picocom leaves free.
TEST(ToolDocs, EveryPicocomKeyDoesPicocomsCommand) {
    using tool::KeyAction;
    const struct {
        char key;
        KeyAction action;
    } picocom[] = {
        {'x', KeyAction::Exit},         {'q', KeyAction::QuitAsIs},
        {'p', KeyAction::PulseDtr},     {'t', KeyAction::ToggleDtr},
        {'g', KeyAction::ToggleRts},    {'\\', KeyAction::Break},
        {'b', KeyAction::TypeBitRate},  {'u', KeyAction::BitRateUp},
        {'d', KeyAction::BitRateDown},  {'f', KeyAction::Flow},
        {'y', KeyAction::Parity},       {'i', KeyAction::DataBits},
        {'j', KeyAction::StopBits},     {'c', KeyAction::Echo},
        {'w', KeyAction::HexInput},     {'s', KeyAction::SendFile},
        {'r', KeyAction::ReceiveFiles}, {'v', KeyAction::Settings},
        {'h', KeyAction::Help},         {'k', KeyAction::Help},
    };
    for (const auto& p : picocom) {
        const auto control = static_cast<uint8_t>(p.key & 0x1F);
        for (const uint8_t typed : {static_cast<uint8_t>(p.key), control}) {
            const tool::TermKey* k = tool::findTermKey(typed);
            ASSERT_NE(k, nullptr) << "picocom's " << p.key << " (byte " << int(typed) << ")";
            EXPECT_EQ(k->action, p.action)
                << "picocom's " << p.key << " (byte " << int(typed) << ") does " << k->help;
        }
    }
    for (const tool::TermKey& k : tool::termKeys()) {
        bool picocoms = false;
        for (const auto& p : picocom)
            picocoms = picocoms || p.key == k.key;
        // The escape key's own letter (a) is left alone: twice, it sends itself.
        EXPECT_TRUE(picocoms ||
                    (k.key != 'a' && tool::findTermKey(static_cast<uint8_t>(k.key)) == &k))
            << "our key " << k.key;
    }
}

} // namespace
