// The terminal's log file (--log, the l key), opened so that nobody else
// can choose the file it goes into or make the terminal wait on it.
#pragma once

#include "command_line.h"

#include <string>

namespace tool {

// A log file that may not be written: exit 2, before any port is opened.
struct LogRefused : RefusedInput {
    using RefusedInput::RefusedInput;
};

// Opens path for appending and gives its descriptor. It must be a regular
// file of the user's, or is created (mode 0600); a symbolic link, a FIFO,
// a device, another user's file or a missing directory is a LogRefused.
int openLog(const std::string& path);

} // namespace tool
