/*
 * Starts tinyproxy or microsocks as a child process on a free loopback port and returns it once
 * the port can be reached. The port is picked first, because it goes into the configuration or
 * arguments. Any failure returns null, and the half-built object cleans up after itself.
 */
#include "common/testing/test_proxies.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

namespace velastro::testing {
namespace {

using namespace std::chrono_literals;

// mkdtemp replaces the X's in t in place, so t then names the new directory. An empty path means
// failure.
std::filesystem::path makeTempDir() {
  std::error_code ec;
  std::string t = (std::filesystem::temp_directory_path(ec) / "velastro-proxy-XXXXXX").string();
  if (!::mkdtemp(t.data())) return {};
  return t;
}

// The child is stored before the port is awaited, so it belongs to p even when the wait fails.
bool launch(testProxy& p, const std::vector<std::string>& argv) {
  if (auto c = childProcess::start(argv, {.quiet = true})) p.child.emplace(std::move(*c));
  return p.child && waitForPort(p.port, 10s);
}

}  // namespace

testProxy::~testProxy() {
  // The child is let go before its directory is removed; the error code keeps remove_all from
  // throwing in a destructor.
  child.reset();
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::unique_ptr<testProxy> startTinyproxy(const std::string& user, const std::string& password) {
  auto p = std::make_unique<testProxy>();
  p->dir = makeTempDir();
  p->port = freePort();
  if (p->dir.empty() || p->port == 0) return nullptr;
  const auto conf = p->dir / "tinyproxy.conf";
  std::ofstream out(conf);
  out << "Port " << p->port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
      << "Allow 127.0.0.1\nLogLevel Critical\nDisableViaHeader Yes\n";
  // Needs both values; with either one empty the proxy runs without authentication.
  if (!user.empty() && !password.empty()) out << "BasicAuth " << user << " " << password << "\n";
  out.close();
  // After close, the stream state covers a failed open, write or flush, so tinyproxy is not
  // started on an incomplete file.
  if (!out || !launch(*p, {"tinyproxy", "-d", "-c", conf.string()})) return nullptr;
  return p;
}

std::unique_ptr<testProxy> startMicrosocks(const std::string& user, const std::string& password) {
  auto p = std::make_unique<testProxy>();
  p->port = freePort();
  if (p->port == 0) return nullptr;
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p->port)};
  // Here the user alone switches authentication on, and an empty password is passed along as it
  // is.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  if (!launch(*p, argv)) return nullptr;
  return p;
}

}  // namespace velastro::testing
