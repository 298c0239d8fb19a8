#pragma once
// Test support: real proxies (tinyproxy for HTTP CONNECT, microsocks for
// SOCKS5) started by a test on a loopback port it picks, with their files in
// a temporary directory. Destroying the record ends the proxy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/testing/child_process.h"

namespace velastro::testing {

struct testProxy {
  std::filesystem::path dir;  // configuration, when the proxy needs one
  std::optional<childProcess> child;
  std::uint16_t port = 0;

  testProxy() = default;
  testProxy(const testProxy&) = delete;
  testProxy& operator=(const testProxy&) = delete;
  ~testProxy();
};

// tinyproxy on 127.0.0.1; `user` and `password` both set turn on Basic
// authorisation. nullptr when it does not come up.
std::unique_ptr<testProxy> startTinyproxy(const std::string& user = {},
                                          const std::string& password = {});

// microsocks on 127.0.0.1; with `user` set it demands user/password
// authentication. nullptr when it does not come up.
std::unique_ptr<testProxy> startMicrosocks(const std::string& user = {},
                                           const std::string& password = {});

}  // namespace velastro::testing
