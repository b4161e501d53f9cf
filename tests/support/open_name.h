// Opens an existing device or pipe name for reading and writing, shared
// with other openers, as the class and the tool do.
#pragma once

#include <comport_os.h>

#include <string>

namespace testsupport {

inline APIRET openName(const std::string& name, HFILE& h) {
    uint32_t action = 0;
    return DosOpen(name.c_str(), &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
}

} // namespace testsupport
