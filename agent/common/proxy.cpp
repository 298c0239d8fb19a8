/*
 * Decides whether a connection goes through a proxy and, if so, asks that proxy for a tunnel. The
 * choice comes from the environment or from a text of system settings; either way the exemption
 * list is checked before the proxy's address is examined, and an address that cannot be used
 * yields the kind unsupported. tunnel() then speaks HTTP CONNECT or SOCKS5 over a socket that must
 * already be connected, and returns an error for unsupported instead of going direct. On success
 * the whole proxy answer has been read, so the next byte belongs to the tunnelled stream.
 */
#include "proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include "uri.h"

namespace velastro {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- errors ------------------------------------------------------------------

class proxyCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "velastro.proxy"; }
  std::string message(int e) const override {
    switch (static_cast<proxyError>(e)) {
      case proxyError::unsupported: return "proxy scheme not supported";
      case proxyError::refused: return "proxy refused the tunnel";
      case proxyError::badAnswer: return "proxy answer malformed";
      case proxyError::answerTooLong: return "proxy answer too long";
      case proxyError::noMethod: return "SOCKS5 proxy accepts no offered method";
      case proxyError::authFailed: return "SOCKS5 proxy rejected the credentials";
      case proxyError::socksFailed: return "SOCKS5 proxy could not reach the host";
      case proxyError::tooLong: return "name too long for SOCKS5";
    }
    return "proxy error";
  }
};

const proxyCategory& category() {
  // Error categories are compared by address, so the codes must all refer to this one object; a
  // second instance would make equal codes differ.
  static const proxyCategory c;
  return c;
}

// ---- choice --------------------------------------------------------------------

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first of the two spellings that is set and not empty.
std::string_view envEither(const envLookup& env, const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    // The result is a view into the string env returns, so that string must stay in place while
    // the view is used.
    const char* v = env(name);
    if (v && *v) return v;
  }
  return {};
}

std::optional<asio::ip::address> parseAddress(std::string_view s) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// One NO_PROXY entry, split into host part and optional port.
struct exemption {
  std::string host;  // lower case; a leading dot means subdomains only
  std::optional<std::uint16_t> port;
  // False when a port or bracket does not parse; exempt() then skips the entry, since dropping
  // just the port would exempt more than was asked.
  bool valid = true;
};

// "Example.com:443" gives example.com and 443, "[::1]:8443" gives ::1 and 8443, and a bare "::1"
// has two colons, so it is taken whole with no port.
exemption splitEntry(std::string_view e) {
  exemption x;
  if (!e.empty() && e.front() == '[') {  // [v6] or [v6]:port
    const auto close = e.find(']');
    if (close == std::string_view::npos) return {{}, {}, false};
    x.host = lower(e.substr(1, close - 1));
    const auto rest = e.substr(close + 1);
    if (rest.empty()) return x;
    if (rest.front() != ':' || !(x.port = parsePort(rest.substr(1)))) x.valid = false;
    return x;
  }
  const auto colon = e.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon != std::string_view::npos && e.find(':') == colon) {
    x.host = lower(e.substr(0, colon));
    if (!(x.port = parsePort(e.substr(colon + 1)))) x.valid = false;
    return x;
  }
  x.host = lower(e);
  return x;
}

// The address a network entry starts with. IPv4 may leave out trailing zero
// parts, as the system's own default exception 169.254/16 does.
std::optional<asio::ip::address> networkBase(std::string_view text) {
  if (auto a = parseAddress(text)) return a;
  // "169.254" has one dot, so parts is 2 and two ".0" are added, giving 169.254.0.0. Four parts
  // that failed to parse above are no address and are refused.
  const auto parts = std::count(text.begin(), text.end(), '.') + 1;
  const bool digitsAndDots = !text.empty() && text.back() != '.' &&
      std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  if (!digitsAndDots || parts > 3) return std::nullopt;
  std::string padded(text);
  for (auto i = parts; i < 4; ++i) padded += ".0";
  return parseAddress(padded);
}

bool inNetwork(const asio::ip::address& a, std::string_view cidr) {
  const auto slash = cidr.find('/');
  const auto base = networkBase(cidr.substr(0, slash));
  unsigned bits = 0;
  const auto b = cidr.substr(slash + 1);
  const auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (!base || ec != std::errc() || end != b.data() + b.size() || b.empty()) return false;
  if (base->is_v4() != a.is_v4()) return false;
  std::vector<unsigned char> x, y;
  if (a.is_v4()) {
    const auto p = a.to_v4().to_bytes(), q = base->to_v4().to_bytes();
    x.assign(p.begin(), p.end());
    y.assign(q.begin(), q.end());
  } else {
    const auto p = a.to_v6().to_bytes(), q = base->to_v6().to_bytes();
    x.assign(p.begin(), p.end());
    y.assign(q.begin(), q.end());
  }
  if (bits > x.size() * 8) return false;
  for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Both sides must already be lower case. "*.example.com" becomes ".example.com" and matches
// subdomains only, while "example.com" matches itself and its subdomains.
bool domainMatches(std::string_view host, std::string_view entry) {
  if (entry.size() > 1 && entry.substr(0, 2) == "*.") entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (entry.front() == '.') return host.size() > entry.size() && host.ends_with(entry);
  if (host == entry) return true;
  // The character before the suffix must be a dot, or example.com would also match notexample.com.
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

// The host as the exemptions compare it: lower case, without IPv6 brackets
// or a final dot.
std::string normalHost(std::string_view hostIn) {
  std::string host = lower(hostIn);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool exempt(std::string_view noProxy, std::string_view hostIn, std::uint16_t port) {
  const std::string host = normalHost(hostIn);
  const auto hostIP = parseAddress(host);
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    const auto entry = trim(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      // An entry with a slash is treated as a network and nothing else. Host names are not
      // resolved here, so a name does not match one.
      if (hostIP && inNetwork(*hostIP, entry)) return true;
      continue;
    }
    const exemption x = splitEntry(entry);
    if (!x.valid || (x.port && *x.port != port)) continue;
    if (const auto ip = parseAddress(x.host)) {
      // Addresses are compared by value, so ::1 matches 0:0:0:0:0:0:0:1. The continue keeps an
      // address from being tried as a domain suffix.
      if (hostIP && *hostIP == *ip) return true;
      continue;
    }
    if (domainMatches(host, x.host)) return true;
  }
  return false;
}

// A name without a dot, such as "relay" or "localhost"; addresses are none.
bool simpleHostname(std::string_view hostIn) {
  const std::string host = normalHost(hostIn);
  return !host.empty() && host.find('.') == std::string::npos && !parseAddress(host);
}

// A host name made of the letters a name may have.
bool plainName(std::string_view s) {
  // 253 characters is the longest a DNS name may be. Spaces, colons and control characters are
  // refused, so a server setting of "host:80" cannot be used.
  return !s.empty() && s.size() <= 253 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// The proxy at a server and port from the system settings; anything that is
// no host name or address, or no port, cannot be used.
proxyChoice proxyAt(proxyChoice::kind k, std::string_view server, long port, std::uint16_t usual) {
  proxyChoice c;
  // The choice starts as unsupported and takes the wanted kind only after the checks, so the early
  // return is a refusal.
  c.k = proxyChoice::kind::unsupported;
  std::string host(trim(server));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if ((!plainName(host) && !parseAddress(host)) || port < 0 || port > 65535) return c;
  c.k = k;
  c.host = std::move(host);
  // Port 0 stands for the protocol's usual port. A port setting that was no number arrives as -1
  // and was refused above.
  c.port = port == 0 ? usual : static_cast<std::uint16_t>(port);
  return c;
}

// One value of the settings text: a whole decimal number, or nullopt.
std::optional<long> number(std::string_view s) {
  long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

proxyChoice parseProxy(std::string_view address) {
  proxyChoice unsupported;
  unsupported.k = proxyChoice::kind::unsupported;
  std::string text(address);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto parsed = parseURI(text);
  if (!parsed) return unsupported;
  const auto& u = *parsed;
  proxyChoice c;
  const std::string scheme = lower(u.scheme());
  if (scheme == "http") {
    c.k = proxyChoice::kind::http;
    c.port = 80;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    c.k = proxyChoice::kind::socks5;
    c.port = 1080;
  } else {
    return unsupported;
  }
  c.host = u.host_address();
  if (c.host.empty()) return unsupported;
  if (u.has_port()) {
    const auto p = parsePort(u.port());
    // A port that is written but bad refuses the proxy; it does not fall back to 80 or 1080.
    if (!p || *p == 0) return unsupported;
    c.port = *p;
  }
  if (u.has_userinfo()) {
    c.user = u.user();
    // httpConnect() sends credentials only when both flags are set, while socksConnect() offers a
    // login on the name alone.
    c.hasUser = !c.user.empty();
    if (u.has_password()) {
      c.password = u.password();
      c.hasPassword = !c.password.empty();
    }
  }
  return c;
}

// ---- tunnels -------------------------------------------------------------------

constexpr std::size_t maxHeader = 16 * 1024;

// Three bytes become four characters; one or two left over are padded with =, so "M" gives TQ==
// and "Ma" gives TWE=.
std::string base64(std::string_view in) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = at(i) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string authority(const std::string& host, std::uint16_t port) {
  // The host comes without brackets, so a colon marks IPv6: ::1 and 443 give [::1]:443.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The status code of an HTTP/1.x status line, or nullopt.
std::optional<int> statusOf(std::string_view header) {
  const auto eol = header.find("\r\n");
  const auto line = header.substr(0, eol);
  // "HTTP/1.1 200" has the shortest length accepted, 12 characters, with the code at index 9. The
  // later check on index 12 refuses a longer number such as 2000.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return std::nullopt;
  const auto code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

std::error_code toStd(const boost::system::error_code& ec) { return ec; }

// as_tuple hands back an I/O error as a value instead of an exception. data is only a view, so the
// caller's text must outlive the wait.
asio::awaitable<std::error_code> writeBytes(tcp::socket& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return toStd(ec);
}

asio::awaitable<std::error_code> readBytes(tcp::socket& s, unsigned char* out, std::size_t size) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out, size), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return toStd(ec);
}

asio::awaitable<std::error_code> httpConnect(tcp::socket& s, const proxyChoice& p,
                                             const std::string& host, std::uint16_t port) {
  const std::string target = authority(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (p.hasUser && p.hasPassword)
    request += "Proxy-Authorization: Basic " + base64(p.user + ":" + p.password) + "\r\n";
  request += "\r\n";
  if (auto ec = co_await writeBytes(s, request)) co_return ec;

  std::string answer;
  // n counts the bytes up to and including the blank line, but the buffer may hold more. If
  // maxHeader bytes arrive without a blank line, the read fails with not_found.
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(answer, maxHeader), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::not_found) co_return proxyError::answerTooLong;
  if (ec) co_return toStd(ec);
  const auto status = statusOf(answer);
  if (!status) co_return proxyError::badAnswer;
  if (*status != 200) co_return proxyError::refused;
  // The server speaks only after our TLS hello, so nothing may follow.
  if (answer.size() != n) co_return proxyError::badAnswer;
  co_return std::error_code();
}

asio::awaitable<std::error_code> socksAuth(tcp::socket& s, const proxyChoice& p) {
  // Each length travels in one byte, so this check must come before the casts. For the name ab and
  // password xyz the request is 01 02 61 62 03 78 79 7A.
  if (p.user.size() > 255 || p.password.size() > 255) co_return proxyError::tooLong;
  std::string req;
  req += '\x01';
  req += static_cast<char>(p.user.size());
  req += p.user;
  req += static_cast<char>(p.password.size());
  req += p.password;
  if (auto ec = co_await writeBytes(s, req)) co_return ec;
  std::array<unsigned char, 2> reply{};
  if (auto ec = co_await readBytes(s, reply.data(), reply.size())) co_return ec;
  if (reply[0] != 0x01) co_return proxyError::badAnswer;
  if (reply[1] != 0x00) co_return proxyError::authFailed;
  co_return std::error_code();
}

// The connect request; IP literals go as addresses, names as names so the
// proxy resolves them.
std::optional<std::string> socksRequest(const std::string& host, std::uint16_t port) {
  // The explicit length keeps the final zero byte, which would otherwise end the string early. The
  // bytes are version 5, command connect and a reserved zero.
  std::string req("\x05\x01\x00", 3);
  if (const auto ip = parseAddress(host)) {
    if (ip->is_v4()) {
      req += '\x01';
      for (auto b : ip->to_v4().to_bytes()) req += static_cast<char>(b);
    } else {
      req += '\x04';
      for (auto b : ip->to_v6().to_bytes()) req += static_cast<char>(b);
    }
  } else {
    if (host.empty() || host.size() > 255) return std::nullopt;
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  return req;
}

asio::awaitable<std::error_code> socksConnect(tcp::socket& s, const proxyChoice& p,
                                              const std::string& host, std::uint16_t port) {
  // Built before anything is sent, so a name that cannot be encoded fails without a word to the
  // proxy.
  const auto request = socksRequest(host, port);
  if (!request) co_return proxyError::tooLong;
  const bool auth = p.hasUser;
  // Offers no login (00) and, when a user name is set, also name and password (02). The second
  // byte is the number of methods.
  const std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto ec = co_await writeBytes(s, greeting)) co_return ec;
  std::array<unsigned char, 2> method{};
  if (auto ec = co_await readBytes(s, method.data(), method.size())) co_return ec;
  if (method[0] != 0x05) co_return proxyError::badAnswer;
  if (method[1] == 0x02 && auth) {
    if (auto ec = co_await socksAuth(s, p)) co_return ec;
  } else if (method[1] == 0xFF) {
    co_return proxyError::noMethod;
  } else if (method[1] != 0x00) {
    co_return proxyError::badAnswer;
  }

  if (auto ec = co_await writeBytes(s, *request)) co_return ec;
  // The fifth byte is read ahead because a name answer holds its length there; the other kinds
  // start their address with it.
  std::array<unsigned char, 5> head{};  // VER REP RSV ATYP and the first address byte
  if (auto ec = co_await readBytes(s, head.data(), head.size())) co_return ec;
  if (head[0] != 0x05) co_return proxyError::badAnswer;
  if (head[1] != 0x00) co_return proxyError::socksFailed;
  std::size_t rest = 0;  // address bytes after the first, then the port
  switch (head[3]) {
    case 0x01: rest = 4 - 1 + 2; break;
    case 0x04: rest = 16 - 1 + 2; break;
    // A name of 255 bytes plus the port makes 257, the size of tail below.
    case 0x03: rest = std::size_t{head[4]} + 2; break;
    default: co_return proxyError::badAnswer;
  }
  // The address itself is not used, but it must be read off, or its bytes would appear at the
  // start of the tunnelled stream.
  std::array<unsigned char, 257> tail{};
  if (auto ec = co_await readBytes(s, tail.data(), rest)) co_return ec;
  co_return std::error_code();
}

}  // namespace

std::error_code make_error_code(proxyError e) { return {static_cast<int>(e), category()}; }

proxyChoice chooseProxy(std::string_view host, std::uint16_t port, const envLookup& env) {
  const std::string_view address = trim(envEither(env, "HTTPS_PROXY", "https_proxy"));
  if (address.empty()) return {};
  if (exempt(envEither(env, "NO_PROXY", "no_proxy"), host, port)) return {};
  return parseProxy(address);
}

bool environmentNamesProxy(const envLookup& env) {
  // True even for a host that NO_PROXY exempts: it answers whether a proxy is set, not whether it
  // is used.
  return !trim(envEither(env, "HTTPS_PROXY", "https_proxy")).empty();
}

proxyChoice chooseSystemProxy(std::string_view host, std::uint16_t port, const systemProxySettings& s) {
  const bool https = s.httpsEnable && !trim(s.httpsProxy).empty();
  const bool socks = s.socksEnable && !trim(s.socksProxy).empty();
  if (!https && !socks) return {};
  if (exempt(s.exceptionsList, host, port)) return {};
  if (s.excludeSimpleHostnames && simpleHostname(host)) return {};
  // HTTPS wins when both are on; if its server or port is unusable, SOCKS is not tried instead.
  if (https) return proxyAt(proxyChoice::kind::http, s.httpsProxy, s.httpsPort, 80);
  return proxyAt(proxyChoice::kind::socks5, s.socksProxy, s.socksPort, 1080);
}

systemProxySettings readProxySettings(std::string_view text) {
  systemProxySettings s;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const auto gap = line.find_first_of(" \t");
    // A key without a value has no gap after trimming and is skipped, so the field keeps what it
    // had.
    if (gap == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, gap);
    const std::string_view value = trim(line.substr(gap));
    // The value is read both as a switch and as a port before the key is looked at. "HTTPSPort
    // abc" gives -1, which proxyAt() refuses, while a switch that is no number is off.
    const bool on = number(value).value_or(0) != 0;
    const long port = number(value).value_or(-1);
    if (key == "HTTPSEnable") s.httpsEnable = on;
    else if (key == "HTTPSProxy") s.httpsProxy = value;
    else if (key == "HTTPSPort") s.httpsPort = port;
    else if (key == "SOCKSEnable") s.socksEnable = on;
    else if (key == "SOCKSProxy") s.socksProxy = value;
    else if (key == "SOCKSPort") s.socksPort = port;
    else if (key == "ExceptionsList") s.exceptionsList = value;
    else if (key == "ExcludeSimpleHostnames") s.excludeSimpleHostnames = on;
  }
  return s;
}

// host is taken by value so that it lives in the coroutine while the calls it awaits use a
// reference to it; the caller must keep socket and proxy alive until the end.
asio::awaitable<std::error_code> tunnel(tcp::socket& socket, const proxyChoice& proxy,
                                        std::string host, std::uint16_t port) {
  switch (proxy.k) {
    case proxyChoice::kind::direct: co_return std::error_code();
    case proxyChoice::kind::http: co_return co_await httpConnect(socket, proxy, host, port);
    case proxyChoice::kind::socks5: co_return co_await socksConnect(socket, proxy, host, port);
    case proxyChoice::kind::unsupported: break;
  }
  co_return proxyError::unsupported;
}

}  // namespace velastro
