// libFuzzer target for the proxy choice: HTTPS_PROXY, NO_PROXY, the relay's
// host and port, and the system proxy settings text, all chosen by the
// fuzzer. It never crashes, and a proxy it chooses is one it can dial.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy.h"
#include "common/testing/fuzz_support.h"

namespace {

using velastro::testing::require;

void checkChoice(const velastro::proxyChoice& c) {
  using kind = velastro::proxyChoice::kind;
  if (c.k == kind::http || c.k == kind::socks5) require(!c.host.empty() && c.port != 0);
  require(c.hasUser == !c.user.empty() && c.hasPassword == !c.password.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string proxy = in.ConsumeRandomLengthString(256);
  const std::string noProxy = in.ConsumeRandomLengthString(256);
  const std::string host = in.ConsumeRandomLengthString(64);
  const auto port = in.ConsumeIntegral<std::uint16_t>();
  const std::string settings = in.ConsumeRemainingBytesAsString();

  const velastro::envLookup env = [&](const char* name) -> const char* {
    const std::string n = name;
    if (n == "HTTPS_PROXY" || n == "https_proxy") return proxy.c_str();
    if (n == "NO_PROXY" || n == "no_proxy") return noProxy.c_str();
    return nullptr;
  };
  const velastro::proxyChoice fromEnv = velastro::chooseProxy(host, port, env);
  checkChoice(fromEnv);
  if (noProxy == "*") require(fromEnv.k == velastro::proxyChoice::kind::direct);

  const velastro::systemProxySettings s = velastro::readProxySettings(settings);
  checkChoice(velastro::chooseSystemProxy(host, port, s));
  return 0;
}
