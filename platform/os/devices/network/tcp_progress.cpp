// What the server has taken of what we sent: the kernel's count of bytes
// the peer acknowledged. Its own file, since the kernel's TCP header does
// not mix with the C library's.
#include <cstdint>
#include <linux/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

namespace os::detail {

uint64_t bytesAcknowledged(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_bytes_acked;
}

} // namespace os::detail
