#include "common/relay_address.h"

#include "common/uri.h"

namespace velastro {

std::optional<relayAddress> parseRelayAddress(std::string_view url) {
  const auto parsed = parseURI(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::wss || u.encoded_host().empty()) return std::nullopt;
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return std::nullopt;
  if (u.encoded_host().find('%') != boost::urls::string_view::npos) return std::nullopt;
  relayAddress a;
  a.host = u.host_address();
  a.ipLiteral = u.host_type() == boost::urls::host_type::ipv4 ||
                u.host_type() == boost::urls::host_type::ipv6;
  a.hostHeader = u.encoded_host();
  if (u.has_port() && !u.port().empty()) {
    // Boost.URL 1.81 keeps only the low 16 bits of a longer port: 184430
    // would dial 53358.
    const auto port = parsePort(u.port());
    if (!port || *port == 0) return std::nullopt;
    a.port = *port;
    a.hostHeader = u.encoded_host_and_port();
  }
  // It also takes "wss://h:1x:/" as port 1 and the path "x:/", which is no
  // request target.
  a.target = u.encoded_path();
  if (a.target.empty()) a.target = "/";
  if (a.target.front() != '/') return std::nullopt;
  return a;
}

}  // namespace velastro
