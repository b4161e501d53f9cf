// Text output and error reporting: somPrintf sends every character through
// the replaceable SOMOutCharRoutine; SOMError is a replaceable procedure.
#include "internal.h"

#include <cstdio>
#include <vector>

namespace {

void writeErrorToStderr(int32_t code, const char* fileName, int32_t lineNumber) {
    std::fprintf(stderr, "SOM error %d (%s, line %d)\n", code, fileName ? fileName : "?",
                 lineNumber);
}

int32_t writeCharToStdout(char c) {
    return std::fputc(c, stdout) == EOF ? 0 : 1;
}

} // namespace

extern "C" {
int32_t SOM_TraceLevel = 0;
somErrorProc SOMError = &writeErrorToStderr;
somOutCharProc SOMOutCharRoutine = &writeCharToStdout;

// Formats twice, once to measure and once into a buffer of that size, so no text is cut short.
int32_t somVprintf(const char* format, va_list args) {
    if (!format) return 0;
    va_list measure;
    // Measuring uses up the list it reads, so it works on a copy and args stays fresh for the
    // second pass.
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A formatting error (negative) and empty output both end here with 0.
    if (length <= 0) return 0;

    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    // Read once, so the whole text goes to one routine even if the variable changes meanwhile; the
    // terminator is not sent.
    somOutCharProc out = SOMOutCharRoutine;
    if (!out) return 0;
    for (int i = 0; i < length; ++i)
        out(text[static_cast<size_t>(i)]);
    return length;
}

int32_t somPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t length = somVprintf(format, args);
    va_end(args);
    return length;
}
} // extern "C"

namespace somrt {

void report(int32_t code, const char* file, int32_t line) {
    // A null SOMError drops the report silently.
    if (somErrorProc proc = SOMError) proc(code, file, line);
}

} // namespace somrt
