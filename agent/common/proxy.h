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
