// The core's view of the Mac's network settings: the system proxy settings
// read through the native routine, and the watch for wakes and network path
// changes on a thread of its own.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "common/proxy.h"
#include "common/thread.h"
#include "platform_darwin/native.h"

namespace velastro {
namespace {

// Far more than any real set of proxy settings, exceptions included.
constexpr std::int32_t maxSettingsText = 64 * 1024;

// Set once, before the watching thread starts; only read after that.
std::function<void()>& onChange() {
  static std::function<void()> f;
  return f;
}

void reportChange() { onChange()(); }

}  // namespace

systemProxySettings systemProxy() {
  std::vector<char> text(maxSettingsText);
  const std::int32_t n = proxySettings(text.data(), maxSettingsText);
  if (n <= 0 || n >= maxSettingsText) return {};
  return readProxySettings(std::string_view(text.data(), static_cast<std::size_t>(n)));
}

void watchNetwork(std::function<void()> changed) {
  static std::once_flag once;
  std::call_once(once, [&] {
    onChange() = std::move(changed);
    // Lasts as long as the process, like the connection task it serves.
    if (const auto ec = startDetached("network watch", [] { watchWakes(reportChange); })) {
      logLine({"cannot start the network watch: ", ec.message()});
    }
  });
}

}  // namespace velastro
