#pragma once
// The relay's address as the agent dials it: a wss URL with a host, an
// optional port and a path, read from the build-time base address followed
// by "/ws/agent". Pure; any thread.
//
// Refused: another scheme, no host, port 0, a user part, a query, a
// fragment, a percent-escape in the host (it would decode to another name
// than the one the Host header carries), a port beyond 65535, a path
// without its leading slash, and anything but printable ASCII.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velastro {

struct relayAddress {
  std::string host;        // name or IP literal, without brackets
  std::uint16_t port = 443;
  std::string hostHeader;  // host[:port] as written
  std::string target;      // the path, "/" when empty
  bool ipLiteral = false;
};

std::optional<relayAddress> parseRelayAddress(std::string_view url);

}  // namespace velastro
