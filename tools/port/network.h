// What the tool knows of network ports (rfc2217:// and tcp://): whether a
// name is one, the host it names, and whether its connection has ended.
#pragma once

#include <comport.h>

#include <optional>
#include <string>
#include <string_view>

namespace tool {

// A port server's address, or a name mapped to one (the services layer says).
bool isNetworkName(std::string_view name);
// The HOST of a well-formed rfc2217://HOST:PORT or tcp://HOST:PORT, or of
// a name mapped to one, as the library reads it (brackets taken off an IPv6
// address); nullopt for a malformed address or a name that is no network port.
std::optional<std::string> networkHost(std::string_view url);
// Whether the name resolver knows host.
bool hostResolves(const std::string& host);

// True when the network port's connection has ended (the server closed it
// or the network failed); false for every other kind of port.
bool connectionClosed(ComPort* port);

} // namespace tool
