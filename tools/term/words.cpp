/*
 * Splits a command into words and completes a file name from a directory listing. The two work
 * independently: splitWords honours quotes, while completeFileName cuts at the last space or tab,
 * quoted or not.
 */
#include "term/words.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace tool {

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (const char c : text) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            // Set by the quote itself, so an empty pair of quotes still gives an empty word.
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // A quote left open runs to the end of the text, and its word is kept.
    if (inWord) words.push_back(std::move(word));
    return words;
}

Completion completeFileName(const std::string& line) {
    const size_t start =
        line.find_last_of(" \t") == std::string::npos ? 0 : line.find_last_of(" \t") + 1;
    const std::string word = line.substr(start);
    const size_t slash = word.rfind('/');
    // The slash stays in dir: "cat src/ma" gives start 4, dir "src/" and stem "ma".
    const std::string dir = slash == std::string::npos ? "" : word.substr(0, slash + 1);
    const std::string stem = slash == std::string::npos ? word : word.substr(slash + 1);

    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (name.compare(0, stem.size(), stem) != 0) continue;
            if (stem.empty() && name[0] == '.') continue; // hidden unless asked for
            names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    Completion out{line, {}};
    if (names.empty()) return out;
    // Shrinks to the prefix all names share: "main.cpp" and "main.h" leave "main.".
    std::string common = names.front();
    for (const std::string& n : names)
        common.resize(static_cast<size_t>(
            std::mismatch(common.begin(), common.end(), n.begin(), n.end()).first -
            common.begin()));
    out.text = line.substr(0, start) + dir + common;
    if (names.size() == 1) {
        struct stat st {};
        const bool isDir = ::stat((dir + common).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.text += isDir ? "/" : " ";
    } else if (common.size() == stem.size()) {
        // Reached only when nothing could be added: "ma" first grows to "main.", and the next call
        // lists both names.
        out.candidates = names;
    }
    return out;
}

} // namespace tool
