// The caret parser of SendString: every kind of unit, and how texts split
// into units.
#include <comport_caret.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// Found by argument-dependent lookup, so in the namespace of the C struct.
bool operator==(const ComPortCaretUnit& a, const ComPortCaretUnit& b) {
    return a.kind == b.kind && a.byte == b.byte && a.consumed == b.consumed;
}
void PrintTo(const ComPortCaretUnit& u, std::ostream* os) {
    *os << "{kind " << int{u.kind} << ", byte " << int{u.byte} << ", consumed " << int{u.consumed}
        << "}";
}

namespace {

using CaretUnit = ComPortCaretUnit;

// The units of text[0, length).
std::vector<CaretUnit> parse(const char* text, size_t length) {
    std::vector<CaretUnit> units;
    for (size_t i = 0; i < length;) {
        units.push_back(ComPortCaretUnitAt(text, length, i));
        i += units.back().consumed;
    }
    return units;
}

std::vector<CaretUnit> parse(const std::string& text) {
    return parse(text.data(), text.size());
}

CaretUnit send(uint8_t byte, uint8_t consumed = 2) {
    return {COMPORT_CARET_SEND, byte, consumed};
}
constexpr CaretUnit kPause{COMPORT_CARET_PAUSE, 0, 2};
constexpr CaretUnit kNothing{COMPORT_CARET_NOTHING, 0, 1};

struct CaretCase {
    const char* name;
    std::string text;
    CaretUnit unit;
};

void PrintTo(const CaretCase& c, std::ostream* os) {
    *os << c.name;
}

class CaretTable : public ::testing::TestWithParam<CaretCase> {};

TEST_P(CaretTable, TwoCharacterTextIsOneUnit) {
    const CaretCase& c = GetParam();
    EXPECT_EQ(parse(c.text), std::vector<CaretUnit>{c.unit}) << c.name;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Caret, CaretTable, ::testing::Values(
    CaretCase{"PlainCharacter",   "A",        send(0x41, 1)},
    CaretCase{"PlainHighByte",    "\xE9",     send(0xE9, 1)},
    CaretCase{"TildeIsPause",     "^~",       kPause},
    CaretCase{"CaretCaret",       "^^",       send(0x5E)},
    CaretCase{"LoneTrailingCaret","^",        kNothing},
    CaretCase{"AtSign",           "^@",       send(0x00)},
    CaretCase{"UpperA",           "^A",       send(0x01)},
    CaretCase{"LowerA",           "^a",       send(0x01)},
    CaretCase{"UpperM",           "^M",       send(0x0D)},
    CaretCase{"LowerM",           "^m",       send(0x0D)},
    CaretCase{"UpperZ",           "^Z",       send(0x1A)},
    CaretCase{"LowerZ",           "^z",       send(0x1A)},
    CaretCase{"LeftBracket",      "^[",       send(0x1B)},
    CaretCase{"Backslash",        "^\\",      send(0x1C)},
    CaretCase{"RightBracket",     "^]",       send(0x1D)},
    CaretCase{"Underscore",       "^_",       send(0x1F)},
    CaretCase{"DigitZero",        "^0",       send(0xF0)},
    CaretCase{"DigitOne",         "^1",       send(0xF1)},
    CaretCase{"QuestionMark",     "^?",       send(0xFF)},
    CaretCase{"Space",            "^ ",       send(0xE0)},
    CaretCase{"ControlByte",      "^\x01",    send(0xC1)},
    CaretCase{"GraveAccent",      "^`",       send(0x20)},
    CaretCase{"LeftBrace",        "^{",       send(0x3B)},
    CaretCase{"VerticalBar",      "^|",       send(0x3C)},
    CaretCase{"RightBrace",       "^}",       send(0x3D)},
    CaretCase{"Delete",           "^\x7F",    send(0x3F)},
    CaretCase{"Byte80",           "^\x80",    send(0x40)},
    CaretCase{"ByteFF",           "^\xFF",    send(0xBF)}),
    [](const ::testing::TestParamInfo<CaretCase>& param) { return param.param.name; });
// clang-format on

TEST(Caret, TextsSplitIntoUnits) {
    EXPECT_EQ(parse(""), std::vector<CaretUnit>{});
    EXPECT_EQ(parse("AT^M"), (std::vector<CaretUnit>{send('A', 1), send('T', 1), send(0x0D)}));
    // The first two characters are the caret escape, the next two a control escape.
    EXPECT_EQ(parse("^^^M"), (std::vector<CaretUnit>{send(0x5E), send(0x0D)}));
    // A caret escape swallows a following caret: "^^" then a lone trailing caret.
    EXPECT_EQ(parse("^^^"), (std::vector<CaretUnit>{send(0x5E), kNothing}));
    EXPECT_EQ(parse("x^~^~y"),
              (std::vector<CaretUnit>{send('x', 1), kPause, kPause, send('y', 1)}));
    // A caret escape can name the tilde only as a pause, never as a byte.
    EXPECT_EQ(parse("~^~"), (std::vector<CaretUnit>{send('~', 1), kPause}));
}

TEST(Caret, ParserStopsAtTheGivenLength) {
    // An embedded caret escape split by the length: the caret is then the last character.
    const char text[] = "AB^M";
    EXPECT_EQ(parse(text, 3), (std::vector<CaretUnit>{send('A', 1), send('B', 1), kNothing}));
}

} // namespace
