// The caret escapes of SendString, as a pure parser: a text is cut into
// units, each of which sends one byte, pauses, or does nothing.
//
//   ^^      the caret itself (0x5E)
//   ^~      a pause of kCaretPauseMs; nothing is sent
//   ^c      (upper-case c minus 64) modulo 256: ^M and ^m give 0x0D,
//           ^@ gives 0x00, ^1 gives 0xF1
//   ^ at the end of the text: nothing
//   any other character: its own byte value
//
// Only a to z are changed by the upper-case step; every other character is
// used unchanged. The parser touches no device and keeps no state beyond
// its position, so the sender, the tests and the fuzzer share it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace comport {

inline constexpr uint8_t kCaret = 0x5E;
inline constexpr uint8_t kTilde = 0x7E;
inline constexpr uint32_t kCaretPauseMs = 500;

struct CaretUnit {
    enum Kind : uint8_t { kSend, kPause, kNothing };
    Kind kind = kNothing;
    uint8_t byte = 0;     // the byte to send (kSend only)
    uint8_t consumed = 0; // characters of the text this unit covers (1 or 2)

    friend constexpr bool operator==(const CaretUnit&, const CaretUnit&) = default;
};

// The byte a caret followed by c stands for.
constexpr uint8_t caretControlByte(uint8_t c) {
    uint8_t upper = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - ('a' - 'A')) : c;
    return static_cast<uint8_t>(upper - 64);
}

// The unit that starts at text[index]; index must be below length.
constexpr CaretUnit caretUnitAt(const char* text, size_t length, size_t index) {
    const auto c = static_cast<uint8_t>(text[index]);
    if (c != kCaret) return {CaretUnit::kSend, c, 1};
    if (index + 1 >= length) return {CaretUnit::kNothing, 0, 1};
    const auto next = static_cast<uint8_t>(text[index + 1]);
    if (next == kTilde) return {CaretUnit::kPause, 0, 2};
    if (next == kCaret) return {CaretUnit::kSend, kCaret, 2};
    return {CaretUnit::kSend, caretControlByte(next), 2};
}

// Walks a text unit by unit:
//   for (CaretParser p(text, n); p.more();) { CaretUnit u = p.next(); ... }
class CaretParser {
  public:
    constexpr CaretParser(const char* text, size_t length) : text_(text), length_(length) {}

    constexpr bool more() const { return index_ < length_; }
    constexpr CaretUnit next() {
        CaretUnit unit = caretUnitAt(text_, length_, index_);
        index_ += unit.consumed;
        return unit;
    }

  private:
    const char* text_;
    size_t length_;
    size_t index_ = 0;
};

} // namespace comport
