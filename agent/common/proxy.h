#pragma once
// The proxy for the relay connection, chosen from the environment
// (HTTPS_PROXY/https_proxy, exempted by NO_PROXY/no_proxy) or, when the
// environment names none, from the system's proxy settings; and the tunnel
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

  friend bool operator==(const proxyChoice&, const proxyChoice&) = default;
};

// The system's proxy settings for the current network, under the names of
// the system's dictionary keys; an absent key leaves its field as it is here.
// Automatic configuration (a PAC address, WPAD) is not part of it: with only
// that set, the connection goes direct.
struct systemProxySettings {
  bool httpsEnable = false;
  std::string httpsProxy;
  long httpsPort = 0;            // 0: the scheme's usual port
  bool socksEnable = false;
  std::string socksProxy;
  long socksPort = 0;
  std::string exceptionsList;    // comma-separated, matched as NO_PROXY is
  bool excludeSimpleHostnames = false;  // names without a dot go direct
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

// True when the environment names a proxy (HTTPS_PROXY or https_proxy set and
// not empty): then it decides, and the system settings are not consulted.
bool environmentNamesProxy(const envLookup& env);

// The proxy the system settings give for host:port, as the environment would
// give it for the same address: the HTTPS proxy when enabled, else the SOCKS
// proxy when enabled, else none; the exceptions first. A server or port that
// is no usable address is `unsupported`, which fails the attempt.
proxyChoice chooseSystemProxy(std::string_view host, std::uint16_t port,
                              const systemProxySettings& settings);

// The settings as the macOS unit hands them over: one "Key value" line a
// setting (HTTPSEnable 1, HTTPSProxy proxy.example.org, HTTPSPort 3128,
// SOCKSEnable, SOCKSProxy, SOCKSPort, ExceptionsList a, b, c,
// ExcludeSimpleHostnames 1). Unknown keys and lines without a value are
// skipped; a later line for a key wins. A port that is no number is kept as
// -1, which no choice accepts.
systemProxySettings readProxySettings(std::string_view text);

// Asks the proxy that `socket` is connected to for a tunnel to host:port.
// The caller bounds the time by closing the socket. Error texts never carry
// the credentials.
boost::asio::awaitable<std::error_code> tunnel(boost::asio::ip::tcp::socket& socket,
                                               const proxyChoice& proxy,
                                               std::string host, std::uint16_t port);

}  // namespace velastro

template <>
struct std::is_error_code_enum<velastro::proxyError> : std::true_type {};
