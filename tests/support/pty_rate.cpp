// The slave's bit rate as the kernel's termios2 shows it. A file of its own:
// the kernel's termios header and the C library's <termios.h> exclude each
// other.
#include "pty_pair.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace testsupport {

uint32_t PtyPair::slaveBitRate() const {
    termios2 t{};
    if (::ioctl(slave_, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

} // namespace testsupport
