// What the server has taken of what we sent: the kernel's count of bytes
// the peer acknowledged, and of those it has not yet. Its own file, since the kernel's TCP header
// does not mix with the C library's.
#include <cstddef>
#include <cstdint>
#include <linux/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace os::detail {

uint64_t bytesAcknowledged(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_bytes_acked;
}

size_t bytesOutstanding(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

} // namespace os::detail
