#include "common/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/testing/test_proxies.h"

namespace velastro {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

envLookup fakeEnv(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// ---- choice ------------------------------------------------------------------

using kind = proxyChoice::kind;

struct choiceCase {
  const char* name;
  std::map<std::string, std::string> env;
  kind k;
  std::string host = {};
  std::uint16_t port = 0;
  std::string user = {};
  std::string password = {};
  bool hasUser = false;
  bool hasPassword = false;
};

TEST(chooseProxy, readsTheAddress) {
  const choiceCase cases[] = {
      {"nothing set", {}, kind::direct},
      {"empty value", {{"HTTPS_PROXY", ""}}, kind::direct},
      {"upper case", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, kind::http, "proxy.lan", 3128},
      {"lower case", {{"https_proxy", "http://proxy.lan:3128"}}, kind::http, "proxy.lan", 3128},
      {"upper wins", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, kind::http, "a", 1},
      {"empty upper falls to lower", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}}, kind::http, "b", 2},
      {"no scheme is http", {{"HTTPS_PROXY", "proxy.lan:8080"}}, kind::http, "proxy.lan", 8080},
      {"http default port", {{"HTTPS_PROXY", "http://proxy.lan"}}, kind::http, "proxy.lan", 80},
      {"scheme letter case", {{"HTTPS_PROXY", "HTTP://proxy.lan:1"}}, kind::http, "proxy.lan", 1},
      {"ipv6 proxy", {{"HTTPS_PROXY", "http://[::1]:3128"}}, kind::http, "::1", 3128},
      {"socks5", {{"HTTPS_PROXY", "socks5://s.lan:1081"}}, kind::socks5, "s.lan", 1081},
      {"socks5 default port", {{"HTTPS_PROXY", "socks5://s.lan"}}, kind::socks5, "s.lan", 1080},
      {"socks5h is socks5", {{"HTTPS_PROXY", "socks5h://s.lan:9"}}, kind::socks5, "s.lan", 9},
      {"user and password",
       {{"HTTPS_PROXY", "http://alice:s3cret@proxy.lan:3128"}},
       kind::http, "proxy.lan", 3128, "alice", "s3cret", true, true},
      {"percent-decoded",
       {{"HTTPS_PROXY", "socks5://us%40er:p%3Ass%20w@s.lan:1"}},
       kind::socks5, "s.lan", 1, "us@er", "p:ss w", true, true},
      {"user only", {{"HTTPS_PROXY", "http://alice@proxy.lan:1"}}, kind::http, "proxy.lan", 1, "alice", "", true, false},
      {"empty password", {{"HTTPS_PROXY", "http://alice:@proxy.lan:1"}}, kind::http, "proxy.lan", 1, "alice", "", true, false},
      {"https scheme", {{"HTTPS_PROXY", "https://proxy.lan:443"}}, kind::unsupported},
      {"socks4 scheme", {{"HTTPS_PROXY", "socks4://proxy.lan:1080"}}, kind::unsupported},
      {"ftp scheme", {{"HTTPS_PROXY", "ftp://proxy.lan"}}, kind::unsupported},
      {"no host", {{"HTTPS_PROXY", "http://"}}, kind::unsupported},
      {"port out of range", {{"HTTPS_PROXY", "http://proxy.lan:99999"}}, kind::unsupported},
      {"not a url", {{"HTTPS_PROXY", "http://pro xy"}}, kind::unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const proxyChoice p = chooseProxy("relay.example.com", 443, fakeEnv(c.env));
    EXPECT_EQ(p.k, c.k);
    if (c.k != kind::http && c.k != kind::socks5) continue;
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
    EXPECT_EQ(p.hasUser, c.hasUser);
    EXPECT_EQ(p.hasPassword, c.hasPassword);
  }
}

struct exemptCase {
  const char* name;
  std::string noProxy;
  std::string host;
  std::uint16_t port;
  bool exempt;
};

TEST(chooseProxy, honoursExemptions) {
  const exemptCase cases[] = {
      {"star", "*", "relay.example.com", 443, true},
      {"star among others", "a.org, *", "relay.example.com", 443, true},
      {"exact domain", "relay.example.com", "relay.example.com", 443, true},
      {"domain covers subdomain", "example.com", "relay.example.com", 443, true},
      {"domain covers itself", "example.com", "example.com", 443, true},
      {"suffix is not a subdomain", "ample.com", "relay.example.com", 443, false},
      {"leading dot: subdomain", ".example.com", "relay.example.com", 443, true},
      {"leading dot: not itself", ".example.com", "example.com", 443, false},
      {"star dot acts as leading dot", "*.example.com", "example.com", 443, false},
      {"letter case", "EXAMPLE.com", "Relay.Example.COM", 443, true},
      {"spaces around entries", "  other.org ,  example.com  ,", "relay.example.com", 443, true},
      {"empty entries only", " , ,", "relay.example.com", 443, false},
      {"unrelated domain", "other.org", "relay.example.com", 443, false},
      {"port matches", "example.com:443", "relay.example.com", 443, true},
      {"port differs", "example.com:443", "relay.example.com", 8443, false},
      {"bad port ignored", "example.com:x", "relay.example.com", 443, false},
      {"ipv4 address", "192.168.1.1", "192.168.1.1", 443, true},
      {"ipv4 is not a prefix", "192.168.1.1", "192.168.1.10", 443, false},
      {"ipv4 with port", "192.168.1.1:8443", "192.168.1.1", 8443, true},
      {"ipv4 cidr inside", "10.0.0.0/8", "10.200.3.4", 443, true},
      {"ipv4 cidr outside", "10.0.0.0/8", "11.0.0.1", 443, false},
      {"ipv4 cidr odd prefix", "172.16.0.0/12", "172.31.255.255", 443, true},
      {"ipv4 cidr odd prefix outside", "172.16.0.0/12", "172.32.0.1", 443, false},
      {"ipv4 cidr with zero parts left out", "169.254/16", "169.254.7.8", 443, true},
      {"ipv4 cidr with zero parts left out, outside", "10/8", "11.0.0.1", 443, false},
      {"ipv4 cidr base not an address", "169.254./16", "169.254.7.8", 443, false},
      {"cidr never matches a name", "10.0.0.0/8", "relay.example.com", 443, false},
      {"ipv6 address", "::1", "::1", 443, true},
      {"ipv6 other spelling", "0:0::1", "::1", 443, true},
      {"ipv6 bracketed host", "::1", "[::1]", 443, true},
      {"ipv6 with port", "[::1]:443", "::1", 443, true},
      {"ipv6 with other port", "[::1]:443", "::1", 8443, false},
      {"ipv6 cidr inside", "fd00::/8", "fd12:3456::1", 443, true},
      {"ipv6 cidr outside", "fd00::/8", "fe80::1", 443, false},
      {"family differs", "127.0.0.0/8", "::1", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = fakeEnv({{"HTTPS_PROXY", "http://proxy.lan:3128"}, {"NO_PROXY", c.noProxy}});
    const proxyChoice p = chooseProxy(c.host, c.port, env);
    EXPECT_EQ(p.k, c.exempt ? kind::direct : kind::http);
  }
}

TEST(chooseProxy, exemptionVariables) {
  const std::string host = "relay.example.com";
  // Lower case is read when upper case is unset or empty.
  EXPECT_EQ(chooseProxy(host, 443, fakeEnv({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}})).k,
            kind::direct);
  EXPECT_EQ(chooseProxy(host, 443,
                        fakeEnv({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "example.com"}}))
                .k,
            kind::direct);
  // Upper case wins.
  EXPECT_EQ(chooseProxy(host, 443,
                        fakeEnv({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "*"}}))
                .k,
            kind::http);
  // An exempt host never meets the unsupported proxy.
  EXPECT_EQ(chooseProxy(host, 443, fakeEnv({{"HTTPS_PROXY", "ftp://p:1"}, {"NO_PROXY", "*"}})).k, kind::direct);
}

// The system settings give what the environment gives for the same proxy:
// each case names the settings text and the environment that must choose the
// same, or the kind expected where no environment says the same.
TEST(chooseSystemProxy, choosesAsTheEnvironmentWould) {
  struct Case {
    const char* name;
    std::string settings;
    std::map<std::string, std::string> sameAs;  // environment giving the same choice
    std::string host = "relay.example.com";
    std::uint16_t port = 443;
  };
  const std::string https = "HTTPSEnable 1\nHTTPSProxy proxy.lan\nHTTPSPort 3128\n";
  const std::string socks = "SOCKSEnable 1\nSOCKSProxy s.lan\nSOCKSPort 1081\n";
  const std::map<std::string, std::string> viaHttps{{"HTTPS_PROXY", "http://proxy.lan:3128"}};
  const std::map<std::string, std::string> viaSocks{{"HTTPS_PROXY", "socks5://s.lan:1081"}};
  const std::map<std::string, std::string> unusable{{"HTTPS_PROXY", "ftp://x"}};
  const Case cases[] = {
      {"nothing set", "", {}},
      {"https proxy", https, viaHttps},
      {"the issue's example", "HTTPSEnable 1\nHTTPSProxy proxy.example.org\nHTTPSPort 3128\nSOCKSEnable 0\n"
       "SOCKSProxy socks.example.org\nSOCKSPort 1080\nExceptionsList localhost, *.local, 169.254/16\n"
       "ExcludeSimpleHostnames 1\n", {{"HTTPS_PROXY", "proxy.example.org:3128"}}},
      {"https disabled", "HTTPSEnable 0\nHTTPSProxy proxy.lan\nHTTPSPort 3128\n", {}},
      {"https without enable", "HTTPSProxy proxy.lan\nHTTPSPort 3128\n", {}},
      {"enabled without a server", "HTTPSEnable 1\nHTTPSPort 3128\n", {}},
      {"socks proxy", socks, viaSocks},
      {"https wins over socks", https + socks, viaHttps},
      {"disabled https falls to socks", "HTTPSEnable 0\nHTTPSProxy proxy.lan\n" + socks, viaSocks},
      {"no port: the usual one", "HTTPSEnable 1\nHTTPSProxy proxy.lan\n", {{"HTTPS_PROXY", "http://proxy.lan"}}},
      {"socks without port", "SOCKSEnable 1\nSOCKSProxy s.lan\n", {{"HTTPS_PROXY", "socks5://s.lan"}}},
      {"ipv6 server", "HTTPSEnable 1\nHTTPSProxy ::1\nHTTPSPort 3128\n", {{"HTTPS_PROXY", "http://[::1]:3128"}}},
      {"bracketed ipv6 server", "HTTPSEnable 1\nHTTPSProxy [::1]\nHTTPSPort 8\n", {{"HTTPS_PROXY", "http://[::1]:8"}}},
      {"crlf lines and tabs", "HTTPSEnable\t1\r\nHTTPSProxy  proxy.lan \r\nHTTPSPort 3128\r\n", viaHttps},
      {"later line wins", https + "HTTPSPort 8080\n", {{"HTTPS_PROXY", "http://proxy.lan:8080"}}},
      {"unknown keys skipped", "FTPEnable 1\nFTPProxy f.lan\nProxyAutoConfigEnable 1\n" + https, viaHttps},
      {"automatic configuration only: direct",
       "ProxyAutoConfigEnable 1\nProxyAutoConfigURLString http://wpad/wpad.dat\nProxyAutoDiscoveryEnable 1\n", {}},
      {"port not a number", "HTTPSEnable 1\nHTTPSProxy proxy.lan\nHTTPSPort 31x\n", unusable},
      {"port out of range", "HTTPSEnable 1\nHTTPSProxy proxy.lan\nHTTPSPort 65536\n", unusable},
      {"server with user part", "HTTPSEnable 1\nHTTPSProxy alice:pw@proxy.lan\nHTTPSPort 1\n", unusable},
      {"server with a path", "HTTPSEnable 1\nHTTPSProxy proxy.lan/x\nHTTPSPort 1\n", unusable},
      // The exceptions match as NO_PROXY does, and come before an unusable proxy.
      {"exception by domain", https + "ExceptionsList other.org, example.com\n", {}},
      {"exception by wildcard", https + "ExceptionsList *.example.com\n", {}},
      {"exception of another host", https + "ExceptionsList *.local, other.org\n", viaHttps},
      {"exception by address", https + "ExceptionsList 10.1.2.3\n", {}, "10.1.2.3"},
      {"exception by short network", https + "ExceptionsList 169.254/16\n", {}, "169.254.7.8"},
      {"short network elsewhere", https + "ExceptionsList 169.254/16\n", viaHttps, "169.255.0.1"},
      {"exception by port", https + "ExceptionsList relay.example.com:8443\n", {}, "relay.example.com", 8443},
      {"exception before an unusable proxy", "HTTPSEnable 1\nHTTPSProxy proxy.lan\nHTTPSPort x\nExceptionsList *\n", {}},
      {"simple name excluded", https + "ExcludeSimpleHostnames 1\n", {}, "relay"},
      {"simple name kept without the setting", https, viaHttps, "relay"},
      {"dotted name not simple", https + "ExcludeSimpleHostnames 1\n", viaHttps},
      {"address not simple", https + "ExcludeSimpleHostnames 1\n", viaHttps, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const proxyChoice got = chooseSystemProxy(c.host, c.port, readProxySettings(c.settings));
    EXPECT_EQ(got, chooseProxy(c.host, c.port, fakeEnv(c.sameAs)));
  }
}

TEST(chooseSystemProxy, environmentNamesAProxy) {
  EXPECT_FALSE(environmentNamesProxy(fakeEnv({})));
  EXPECT_FALSE(environmentNamesProxy(fakeEnv({{"HTTPS_PROXY", " "}, {"NO_PROXY", "*"}})));
  EXPECT_TRUE(environmentNamesProxy(fakeEnv({{"https_proxy", "p:1"}})));
  // Exempted or unusable, it still decides instead of the system settings.
  EXPECT_TRUE(environmentNamesProxy(fakeEnv({{"HTTPS_PROXY", "ftp://p"}, {"NO_PROXY", "*"}})));
}

// ---- tunnels -----------------------------------------------------------------

// A TCP service on 127.0.0.1 and ::1 that answers each line "echo:" + line.
class echoServer {
 public:
  echoServer() : v4_(io_), v6_(io_) {
    listen(v4_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = v4_.local_endpoint().port();
    boost::system::error_code ec;
    v6_.open(tcp::v6(), ec);
    if (!ec) v6_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) v6_.bind(tcp::endpoint(asio::ip::make_address("::1"), port_), ec);
    if (!ec) v6_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) accept(v6_);
    accept(v4_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~echoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void listen(tcp::acceptor& a, const tcp::endpoint& at) {
    a.open(at.protocol());
    a.bind(at);
    a.listen();
  }
  void accept(tcp::acceptor& a) {
    a.async_accept([this, &a](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::string>();
      asio::async_read_until(*sock, asio::dynamic_buffer(*buf), '\n',
                             [sock, buf](boost::system::error_code e, std::size_t n) {
                               if (e) return;
                               auto reply = std::make_shared<std::string>("echo:" + buf->substr(0, n));
                               asio::async_write(*sock, asio::buffer(*reply),
                                                 [sock, reply](boost::system::error_code, std::size_t) {});
                             });
      accept(a);
    });
  }

  asio::io_context io_;
  tcp::acceptor v4_;
  tcp::acceptor v6_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A one-connection proxy stand-in: records what the client sent and runs a
// scripted body on the accepted socket.
class fakeProxy {
 public:
  using body = std::function<void(tcp::socket&)>;
  explicit fakeProxy(body b) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, b = std::move(b)] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (!ec) b(s);
    });
  }
  // Every test connects once, so the accept always returns.
  ~fakeProxy() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct tunnelResult {
  std::error_code ec;
  std::string echoed;  // what came back through the tunnel, when it opened
};

// Connects to the proxy, asks for host:port and, when the tunnel opens,
// sends a line through it. Bounded by closing the socket after `limit`.
tunnelResult throughProxy(std::uint16_t proxyPort, const proxyChoice& p, const std::string& host,
                          std::uint16_t port, std::chrono::seconds limit = 10s) {
  asio::io_context io;
  tcp::socket s(io);
  tunnelResult r;
  boost::system::error_code cec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxyPort), cec);
  if (cec) {
    r.ec = cec;
    return r;
  }
  asio::steady_timer bound(io, limit);
  bound.async_wait([&](boost::system::error_code e) {
    if (!e) s.close();
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        r.ec = co_await tunnel(s, p, host, port);
        bound.cancel();
      },
      asio::detached);
  io.run();
  if (r.ec) return r;
  boost::system::error_code ec;
  asio::write(s, asio::buffer(std::string("hi\n")), ec);
  std::string in;
  if (!ec) asio::read_until(s, asio::dynamic_buffer(in), '\n', ec);
  r.echoed = in;
  return r;
}

proxyChoice choice(kind k, std::uint16_t port, std::string user = {}, std::string password = {}) {
  proxyChoice p;
  p.k = k;
  p.host = "127.0.0.1";
  p.port = port;
  p.hasUser = !user.empty();
  p.hasPassword = !password.empty();
  p.user = std::move(user);
  p.password = std::move(password);
  return p;
}

void expectNoSecrets(const std::error_code& ec, const proxyChoice& p) {
  const std::string text = ec.message();
  if (!p.user.empty()) {
    EXPECT_EQ(text.find(p.user), std::string::npos) << text;
  }
  if (!p.password.empty()) {
    EXPECT_EQ(text.find(p.password), std::string::npos) << text;
  }
}

TEST(tunnel, throughTinyproxy) {
  echoServer target;
  auto open = testing::startTinyproxy();
  auto guarded = testing::startTinyproxy("alice", "s3cret");
  ASSERT_TRUE(open && guarded) << "tinyproxy did not start";

  struct Case {
    const char* name;
    std::uint16_t proxyPort;
    proxyChoice p;
    std::string host;
    bool opens;
  };
  const Case cases[] = {
      {"open proxy", open->port, choice(kind::http, open->port), "127.0.0.1", true},
      {"host name", open->port, choice(kind::http, open->port), "localhost", true},
      {"basic auth", guarded->port, choice(kind::http, guarded->port, "alice", "s3cret"), "127.0.0.1", true},
      {"no credentials", guarded->port, choice(kind::http, guarded->port), "127.0.0.1", false},
      {"wrong password", guarded->port, choice(kind::http, guarded->port, "alice", "wrong-pw"), "127.0.0.1", false},
      // Basic only with both parts: a user alone is not sent.
      {"user without password", guarded->port, choice(kind::http, guarded->port, "alice"), "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = throughProxy(c.proxyPort, c.p, c.host, target.port());
    if (c.opens) {
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.echoed, "echo:hi\n");
    } else {
      EXPECT_EQ(r.ec, make_error_code(proxyError::refused)) << r.ec.message();
      expectNoSecrets(r.ec, c.p);
    }
  }
}

TEST(tunnel, throughMicrosocks) {
  echoServer target;
  auto guarded = testing::startMicrosocks("bob", "pa:ss@w");
  auto open = testing::startMicrosocks();
  ASSERT_TRUE(guarded && open) << "microsocks did not start";

  struct Case {
    const char* name;
    proxyChoice p;
    std::string host;
    std::error_code want;
  };
  const Case cases[] = {
      {"user and password", choice(kind::socks5, guarded->port, "bob", "pa:ss@w"), "127.0.0.1", {}},
      {"host name resolved by the proxy", choice(kind::socks5, guarded->port, "bob", "pa:ss@w"), "localhost", {}},
      {"ipv6 literal", choice(kind::socks5, guarded->port, "bob", "pa:ss@w"), "::1", {}},
      {"no auth needed", choice(kind::socks5, open->port), "127.0.0.1", {}},
      {"wrong password", choice(kind::socks5, guarded->port, "bob", "nope-nope"), "127.0.0.1",
       proxyError::authFailed},
      {"no credentials", choice(kind::socks5, guarded->port), "127.0.0.1", proxyError::noMethod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = throughProxy(c.p.port, c.p, c.host, target.port());
    EXPECT_EQ(r.ec, c.want) << r.ec.message();
    if (!c.want) {
      EXPECT_EQ(r.echoed, "echo:hi\n");
    }
    expectNoSecrets(r.ec, c.p);
  }
}

// Reads the client's request header on a fake proxy.
std::string readHeader(tcp::socket& s) {
  std::string in;
  boost::system::error_code ec;
  asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
  return in;
}

TEST(tunnel, connectRequestBytes) {
  std::string request;
  fakeProxy proxy([&](tcp::socket& s) {
    request = readHeader(s);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    std::string line;
    asio::read_until(s, asio::dynamic_buffer(line), '\n', ec);
    asio::write(s, asio::buffer("echo:" + line), ec);
  });
  const auto r = throughProxy(proxy.port(), choice(kind::http, proxy.port(), "Aladdin", "open sesame"),
                              "relay.example.com", 443);
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.echoed, "echo:hi\n");
  EXPECT_EQ(request,
            "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(tunnel, anyAnswerButOkFails) {
  struct Case {
    const char* name;
    std::string answer;
    std::error_code want;
  };
  const Case cases[] = {
      {"auth required", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", proxyError::refused},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", proxyError::refused},
      {"other success code", "HTTP/1.1 201 Created\r\n\r\n", proxyError::refused},
      {"redirect", "HTTP/1.0 301 Moved\r\nLocation: http://x/\r\n\r\n", proxyError::refused},
      {"four-digit code", "HTTP/1.1 2000 OK\r\n\r\n", proxyError::badAnswer},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", proxyError::badAnswer},
      {"data after the header", "HTTP/1.1 200 OK\r\n\r\nsurprise", proxyError::badAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeProxy proxy([&](tcp::socket& s) {
      readHeader(s);
      boost::system::error_code ec;
      asio::write(s, asio::buffer(c.answer), ec);
      std::array<char, 16> sink{};
      s.read_some(asio::buffer(sink), ec);  // until the client gives up
    });
    const auto p = choice(kind::http, proxy.port(), "alice", "s3cret");
    const auto r = throughProxy(proxy.port(), p, "relay.example.com", 443);
    EXPECT_EQ(r.ec, c.want) << r.ec.message();
    expectNoSecrets(r.ec, p);
  }
}

TEST(tunnel, endlessHeaderIsBounded) {
  fakeProxy proxy([](tcp::socket& s) {
    readHeader(s);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\n")), ec);
    const std::string junk = "X-Junk: " + std::string(1000, 'a') + "\r\n";
    for (int i = 0; i < 10000 && !ec; ++i) asio::write(s, asio::buffer(junk), ec);
  });
  const auto r = throughProxy(proxy.port(), choice(kind::http, proxy.port()), "relay.example.com", 443);
  EXPECT_EQ(r.ec, make_error_code(proxyError::answerTooLong)) << r.ec.message();
}

TEST(tunnel, socksRequestBytes) {
  std::string seen;
  fakeProxy proxy([&](tcp::socket& s) {
    boost::system::error_code ec;
    std::array<unsigned char, 4> greeting{};
    asio::read(s, asio::buffer(greeting), ec);
    seen.append(greeting.begin(), greeting.end());
    asio::write(s, asio::buffer(std::string("\x05\x02", 2)), ec);
    std::array<unsigned char, 2 + 5 + 1 + 6> auth{};
    asio::read(s, asio::buffer(auth), ec);
    seen.append(auth.begin(), auth.end());
    asio::write(s, asio::buffer(std::string("\x01\x00", 2)), ec);
    std::array<unsigned char, 5 + 17 + 2> req{};
    asio::read(s, asio::buffer(req), ec);
    seen.append(req.begin(), req.end());
    // Bound address as a name, to check the variable-length reply is consumed.
    asio::write(s, asio::buffer(std::string("\x05\x00\x00\x03\x04host\x01\xbb", 11)), ec);
    std::string line;
    asio::read_until(s, asio::dynamic_buffer(line), '\n', ec);
    asio::write(s, asio::buffer("echo:" + line), ec);
  });
  const auto r = throughProxy(proxy.port(), choice(kind::socks5, proxy.port(), "alice", "s3cret"),
                              "relay.example.com", 443);
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.echoed, "echo:hi\n");
  EXPECT_EQ(seen, std::string("\x05\x02\x00\x02"
                              "\x01\x05"
                              "alice\x06s3cret"
                              "\x05\x01\x00\x03\x11relay.example.com\x01\xbb",
                              4 + 2 + 5 + 1 + 6 + 5 + 17 + 2));
}

TEST(tunnel, socksFailures) {
  struct Case {
    const char* name;
    std::string method;  // answer to the greeting
    std::string reply;   // answer to the connect request
    std::error_code want;
  };
  const Case cases[] = {
      {"connection refused", std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10),
       proxyError::socksFailed},
      {"wrong version", std::string("\x04\x00", 2), "", proxyError::badAnswer},
      {"no acceptable method", std::string("\x05\xff", 2), "", proxyError::noMethod},
      {"unasked method", std::string("\x05\x02", 2), "", proxyError::badAnswer},
      {"unknown address type", std::string("\x05\x00", 2), std::string("\x05\x00\x00\x07\0\0", 6),
       proxyError::badAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeProxy proxy([&](tcp::socket& s) {
      boost::system::error_code ec;
      std::array<unsigned char, 3> greeting{};
      asio::read(s, asio::buffer(greeting), ec);
      asio::write(s, asio::buffer(c.method), ec);
      if (c.reply.empty()) return;
      std::array<unsigned char, 5 + 17 + 2> req{};
      asio::read(s, asio::buffer(req), ec);
      asio::write(s, asio::buffer(c.reply), ec);
    });
    const auto r = throughProxy(proxy.port(), choice(kind::socks5, proxy.port()), "relay.example.com", 443);
    EXPECT_EQ(r.ec, c.want) << r.ec.message();
  }
}

TEST(tunnel, unsupportedAlwaysFails) {
  fakeProxy proxy([](tcp::socket&) {});
  proxyChoice p;
  p.k = kind::unsupported;
  const auto r = throughProxy(proxy.port(), p, "relay.example.com", 443);
  EXPECT_EQ(r.ec, make_error_code(proxyError::unsupported));
}

}  // namespace
}  // namespace velastro
