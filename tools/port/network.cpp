/*
 * Answers questions about network ports from the services layer, the name resolver and an open
 * handle. A query that fails comes back as false or nullopt, not as an error.
 */
#include "port/network.h"

#include <comport_os.h>

#include <netdb.h>
#include <sys/socket.h>

namespace tool {

bool isNetworkName(std::string_view name) {
    uint32_t kind = OS_DEVICE_OTHER;
    return OsQueryNameKind(std::string(name).c_str(), &kind) == NO_ERROR &&
           kind == OS_DEVICE_NETWORK;
}

std::optional<std::string> networkHost(std::string_view name) {
    char host[NI_MAXHOST];
    if (OsQueryNetworkAddress(std::string(name).c_str(), host, sizeof host, nullptr) != NO_ERROR)
        return std::nullopt;
    return std::string(host);
}

// Any resolver failure gives false, a temporary one included. The call can block while the lookup
// runs.
bool hostResolves(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (list) ::freeaddrinfo(list);
    return rc == 0;
}

bool connectionClosed(ComPort* port) {
    AVAILDATA avail{};
    uint32_t bytesRead = 0, state = 0, kind = OS_DEVICE_OTHER;
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    // The kind is checked before the state, so a disconnected pipe is not reported here. The peek
    // has a zero-length buffer and takes no data from the stream.
    return handle != 0 && OsQueryDeviceKind(handle, &kind) == NO_ERROR &&
           kind == OS_DEVICE_NETWORK &&
           DosPeekNPipe(handle, nullptr, 0, &bytesRead, &avail, &state) == NO_ERROR &&
           state != NP_STATE_CONNECTED;
}

} // namespace tool
