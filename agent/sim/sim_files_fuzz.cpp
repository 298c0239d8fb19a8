// libFuzzer target for the simulated Mac's files: "display", "permissions",
// "proxy" and "screen", written with the fuzzer's bytes and read the way the
// agent reads them. Nothing crashes, and a screen that sets up can be
// grabbed into a buffer of the size it reported. (The "wake" file is only
// looked at, never read.)
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/proxy.h"
#include "platform_darwin/native.h"
#include "common/testing/fuzz_support.h"

namespace {

using velastro::testing::require;

const std::filesystem::path& simDir() { return velastro::testing::simulatedMac("sim"); }

void put(const char* name, const std::string& content, bool present) {
  const std::filesystem::path p = simDir() / name;
  std::error_code ec;
  if (!present) {
    std::filesystem::remove(p, ec);
    return;
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto present = in.ConsumeIntegral<std::uint8_t>();
  put("display", in.ConsumeRandomLengthString(64), present & 1);
  put("permissions", in.ConsumeRandomLengthString(64), present & 2);
  put("proxy", in.ConsumeRandomLengthString(512), present & 4);
  put("screen", in.ConsumeRemainingBytesAsString(), present & 8);
  put("events", "", false);  // what the probes append must not pile up

  displayInfo d{};
  mainDisplay(&d);
  double x = 0, y = 0, w = 0, h = 0;
  displayRect(&x, &y, &w, &h);
  (void)permScreen();
  (void)permAX(0);

  std::vector<char> text(64 * 1024);
  const std::int32_t n = proxySettings(text.data(), static_cast<std::int32_t>(text.size()));
  if (n > 0) {
    const auto settings = velastro::readProxySettings(std::string_view(text.data(), static_cast<std::size_t>(n)));
    (void)velastro::chooseSystemProxy("relay.example.org", 443, settings);
  }

  std::int32_t width = 0;
  std::int32_t height = 0;
  if (skInit(1920, &width, &height) == 1) {
    require(width >= 1 && width <= 1920 && height >= 1);
    require(std::int64_t{width} * height * 4 <= std::numeric_limits<std::int32_t>::max());
    // The fuzzer's screens are small; a large one is only set up, not grabbed.
    if (std::int64_t{width} * height <= 1 << 20) {
      std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
      (void)skGrab(frame.data(), static_cast<std::int32_t>(frame.size()));
    }
  }
  return 0;
}
