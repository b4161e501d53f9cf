// The line typed at a prompt of the terminal, and hex input.
#include "term/terminal.h"

#include "io/console.h"
#include "term/words.h"

#include <cstring>

namespace tool {

void Terminal::ask(const char* label, std::function<void(const std::string&)> done,
                   bool fileNames) {
    // Another command's prompt ends hex input.
    if (hexInput_ && std::string_view(label) != "hex> ") hexInput_ = false;
    screen_.breakLine();
    prompt_ = Prompt{label, "", std::move(done), fileNames};
    const std::string text = std::string("comport: ") + label;
    writeAll(STDERR_FILENO, text.data(), text.size());
}

// A line typed for a command: Enter ends it, Backspace takes back, Ctrl-C
// or Escape cancels, Tab completes a file name.
void Terminal::promptKey(uint8_t byte) {
    Prompt& p = *prompt_;
    if (byte == '\t' && p.fileNames) return completeAtPrompt();
    if (byte == '\r' || byte == '\n') {
        writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
        Prompt done = std::move(p);
        prompt_.reset();
        return done.done(done.text);
    }
    if (byte == 0x03 || byte == 0x1B) {
        prompt_.reset();
        writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
        if (hexInput_) {
            hexInput_ = false;
            return note("hex input off");
        }
        return note("cancelled");
    }
    if ((byte == 0x7F || byte == 0x08) && !p.text.empty()) {
        p.text.pop_back();
        writeAll(STDERR_FILENO, "\b \b", 3);
        return;
    }
    if (byte < 0x20 || byte == 0x7F) return;
    p.text += static_cast<char>(byte);
    writeAll(STDERR_FILENO, reinterpret_cast<const char*>(&byte), 1);
}

// The last word completed as a file name; when several names fit, they
// are listed and the prompt is written again.
void Terminal::completeAtPrompt() {
    Prompt& p = *prompt_;
    const Completion c = completeFileName(p.text);
    if (!c.candidates.empty()) {
        std::string list = lineEnd();
        for (const std::string& name : c.candidates)
            list += name + "  ";
        list += lineEnd() + std::string("comport: ") + p.label + c.text;
        writeAll(STDERR_FILENO, list.data(), list.size());
    } else if (c.text.size() > p.text.size()) {
        writeAll(STDERR_FILENO, c.text.data() + p.text.size(), c.text.size() - p.text.size());
    }
    p.text = c.text;
}

// Hex pairs (with spaces, commas or colons between them, or none) go out
// as the bytes they name.
void Terminal::hexInput(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ',' && c != ':') digits += c;
    std::string bytes;
    const bool hex = digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
                     digits.size() % 2 == 0;
    for (size_t i = 0; hex && i < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    if (!hex) {
        note("not pairs of hex digits: \"" + text + "\"; nothing sent");
    } else if (!bytes.empty()) {
        if (echo_)
            screen_.echoed(bytes.data(), bytes.size());
        else
            screen_.sent(bytes.data(), bytes.size());
        lastTraffic_ = Clock::now();
        sender_.data(std::move(bytes));
    }
    ask("hex> ", [this](const std::string& next) { hexInput(next); });
}

} // namespace tool
