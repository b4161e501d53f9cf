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

std::optional<std::string> networkHost(std::string_view url) {
    const size_t scheme = url.find("://");
    if (!isNetworkName(url) || scheme == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(scheme + 3);
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
        return std::nullopt;
    std::string_view host = rest.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    if (host.find_first_of("/@?# \t") != std::string_view::npos) return std::nullopt;
    return std::string(host);
}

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
    return handle != 0 && OsQueryDeviceKind(handle, &kind) == NO_ERROR &&
           kind == OS_DEVICE_NETWORK &&
           DosPeekNPipe(handle, nullptr, 0, &bytesRead, &avail, &state) == NO_ERROR &&
           state != NP_STATE_CONNECTED;
}

} // namespace tool
