// The words of a command typed or given (--send-cmd "sz -vv"), and file
// names completed at a prompt.
#pragma once

#include <string>
#include <vector>

namespace tool {

// Words split at spaces and tabs; '...' and "..." keep spaces in a word.
std::vector<std::string> splitWords(const std::string& text);

struct Completion {
    std::string text;                    // the line with its last word completed as far as it goes
    std::vector<std::string> candidates; // when more than one name fits: the names
};
// Completes the last word of line as a file name (a directory gets "/").
Completion completeFileName(const std::string& line);

} // namespace tool
