#pragma once
// The proxy for the relay connection, chosen from the environment
// (HTTPS_PROXY/https_proxy, exempted by NO_PROXY/no_proxy), and the tunnel
// through it: HTTP CONNECT or SOCKS5.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velastro {

struct proxyChoice {
  enum class kind { direct, http, socks5, unsupported };
  kind k = kind::direct;
  std::string host;        // proxy host (http / socks5)
  std::uint16_t port = 0;  // proxy port
  std::string user;        // percent-decoded
  std::string password;    // percent-decoded
  bool hasUser = false;
  bool hasPassword = false;
};

// Why a tunnel could not be made; the texts never carry credentials.
enum class proxyError {
  unsupported = 1,   // the proxy address has a scheme other than http or socks5
  refused,           // the HTTP proxy answered something other than 200
  badAnswer,         // the proxy's answer broke its protocol
  answerTooLong,     // the HTTP proxy's header passed the size bound
  noMethod,          // the SOCKS5 proxy accepted none of the offered methods
  authFailed,        // the SOCKS5 proxy rejected the user name and password
  socksFailed,       // the SOCKS5 proxy could not connect to the host
  tooLong,           // host, user name or password too long for SOCKS5
};
std::error_code make_error_code(proxyError e);

// Reads one environment variable; std::getenv in the product.
using envLookup = std::function<const char*(const char*)>;

// The proxy to use for a secure connection to host:port.
proxyChoice chooseProxy(std::string_view host, std::uint16_t port, const envLookup& env);

// Asks the proxy that `socket` is connected to for a tunnel to host:port.
// The caller bounds the time by closing the socket. Error texts never carry
// the credentials.
boost::asio::awaitable<std::error_code> tunnel(boost::asio::ip::tcp::socket& socket,
                                               const proxyChoice& proxy,
                                               std::string host, std::uint16_t port);

}  // namespace velastro

template <>
struct std::is_error_code_enum<velastro::proxyError> : std::true_type {};
