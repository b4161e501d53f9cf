// The terminal's log file (--log), opened so that nobody else can choose
// the file it goes into.
#pragma once

#include <string>

namespace tool {

// Opens path for appending (created when missing, mode 0600) and gives its
// descriptor; a Failure when it cannot be opened, is a symbolic link, or is
// a file of another user.
int openLog(const std::string& path);

} // namespace tool
