// A file transfer program run from the terminal.
#include "term/terminal.h"

#include "io/console.h"
#include "term/keys.h"

#include <cstring>

namespace tool {

void Terminal::startTransfer(std::vector<std::string> argv) {
    const std::string name = argv[0];
    auto transfer = std::make_unique<Transfer>(argv);
    if (!transfer->started()) return note(transfer->error());
    transfer_ = std::move(transfer);
    note(name + " started; Ctrl-C cancels it");
}

// The program is ended (SIGTERM, by its pid) and what it left to send is
// dropped; the session goes on.
void Terminal::cancelTransfer() {
    transfer_->terminate();
    sender_.discard();
    transferEnding_ = false;
    const std::string result = transfer_->finish();
    transfer_.reset();
    writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
    note("transfer cancelled: " + result);
}

void Terminal::serviceTransfer(short outEvents, short inEvents) {
    if (inEvents) transfer_->flushInput();
    if (!outEvents) return;
    std::string out;
    transferEnding_ = !transfer_->readOutput(out);
    if (!out.empty()) lastTraffic_ = Clock::now();
    sender_.data(std::move(out));
}

// Once what the program wrote last has gone out, the keyboard is back. The
// program's progress leaves the cursor mid-line: the result starts a new one.
void Terminal::endTransfer() {
    transferEnding_ = false;
    const std::string result = transfer_->finish();
    transfer_.reset();
    writeAll(STDERR_FILENO, lineEnd(), std::strlen(lineEnd()));
    note("transfer " + result);
}

} // namespace tool
