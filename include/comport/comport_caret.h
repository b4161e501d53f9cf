/* ComPort: the caret escapes of SendString, as a parser a client can use
 * (the comport tool logs what its --send text puts on the wire with it).
 * A text is cut into units, each of which sends one byte, pauses, or does
 * nothing:
 *
 *   ^^      the caret itself (0x5E)
 *   ^~      a pause of COMPORT_CARET_PAUSE_MS; nothing is sent
 *   ^c      (upper-case c minus 64) modulo 256: ^M and ^m give 0x0D,
 *           ^@ gives 0x00, ^1 gives 0xF1
 *   ^ at the end of the text: nothing
 *   any other character: its own byte value
 *
 * Only a to z are changed by the upper-case step; every other character is
 * used unchanged. The parser touches no device and keeps no state beyond the
 * caller's position; the class's SendString walks its text with it:
 *
 *   for (size_t i = 0; i < length;) {
 *       ComPortCaretUnit unit = ComPortCaretUnitAt(text, length, i);
 *       i += unit.consumed;
 *       ...
 *   }
 */
#ifndef COMPORT_CARET_H_INCLUDED
#define COMPORT_CARET_H_INCLUDED

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define COMPORT_CARET_BYTE(x) static_cast<uint8_t>(x)
extern "C" {
#else
#define COMPORT_CARET_BYTE(x) ((uint8_t)(x))
#endif

#define COMPORT_CARET_PAUSE_MS 500

/* What a unit does. */
enum { COMPORT_CARET_SEND = 0, COMPORT_CARET_PAUSE = 1, COMPORT_CARET_NOTHING = 2 };

typedef struct ComPortCaretUnit {
    uint8_t kind;     /* COMPORT_CARET_SEND, COMPORT_CARET_PAUSE or COMPORT_CARET_NOTHING */
    uint8_t byte;     /* the byte to send (COMPORT_CARET_SEND only; else 0) */
    uint8_t consumed; /* characters of the text the unit covers: 1 or 2 */
} ComPortCaretUnit;

/* The byte a caret followed by c stands for. */
static inline uint8_t ComPortCaretControlByte(char c) {
    uint8_t upper = COMPORT_CARET_BYTE(c);
    if (upper >= 'a' && upper <= 'z') upper = COMPORT_CARET_BYTE(upper - ('a' - 'A'));
    return COMPORT_CARET_BYTE(upper - 64);
}

/* The unit that starts at text[index]; index must be below length. */
static inline ComPortCaretUnit ComPortCaretUnitAt(const char* text, size_t length, size_t index) {
    ComPortCaretUnit unit;
    unit.kind = COMPORT_CARET_SEND;
    unit.byte = COMPORT_CARET_BYTE(text[index]);
    unit.consumed = 1;
    if (unit.byte != '^') return unit;
    if (index + 1 >= length) {
        unit.kind = COMPORT_CARET_NOTHING;
        unit.byte = 0;
        return unit;
    }
    unit.consumed = 2;
    if (text[index + 1] == '~') {
        unit.kind = COMPORT_CARET_PAUSE;
        unit.byte = 0;
    } else if (text[index + 1] != '^') {
        unit.byte = ComPortCaretControlByte(text[index + 1]);
    }
    return unit;
}

#ifdef __cplusplus
}
#endif
#undef COMPORT_CARET_BYTE

#endif /* COMPORT_CARET_H_INCLUDED */
