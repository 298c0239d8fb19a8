// libFuzzer target for the dialog answers: what osascript prints (any bytes,
// any exit status) is read back through the real launcher by the consent
// prompt and the ID window. A stand-in osascript on PATH prints the answers
// the fuzzer chose, one per call. Nothing crashes; consent comes only from
// an answer that names the yes button, in time; the ID window always ends.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/platform.h"
#include "platform_darwin/id_window.h"
#include "common/testing/fuzz_support.h"

namespace {

using velastro::testing::require;

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

const std::filesystem::path& dir() {
  static const std::filesystem::path d = [] {
    std::filesystem::path p = velastro::testing::scratchDir("answers");
    const std::string q = "'" + p.string() + "'";
    writeFile(p / "osascript",
              "#!/bin/sh\n"
              "n=$(($(cat " + q + "/count) + 1)); echo $n > " + q + "/count\n"
              "[ -f " + q + "/out$n ] || exit 1\n"
              "cat " + q + "/out$n; exit $(cat " + q + "/status$n)\n");
    writeFile(p / "pbcopy", "#!/bin/sh\ncat >/dev/null\n");
    std::filesystem::permissions(p / "osascript", std::filesystem::perms::owner_all);
    std::filesystem::permissions(p / "pbcopy", std::filesystem::perms::owner_all);
    ::setenv("PATH", (p.string() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("VELASTRO_SIM");
    return p;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::filesystem::path& d = dir();
  std::error_code ec;
  for (int i = 1; i <= 8; ++i) {
    std::filesystem::remove(d / ("out" + std::to_string(i)), ec);
    std::filesystem::remove(d / ("status" + std::to_string(i)), ec);
  }
  std::vector<std::string> outputs;
  std::vector<int> statuses;
  while (in.remaining_bytes() > 0 && outputs.size() < 8) {
    statuses.push_back(in.ConsumeBool() ? 0 : 1);
    outputs.push_back(in.ConsumeRandomLengthString(128));
    const std::string n = std::to_string(outputs.size());
    writeFile(d / ("out" + n), outputs.back());
    writeFile(d / ("status" + n), std::to_string(statuses.back()));
  }
  writeFile(d / "count", "0");

  const bool yes = velastro::askConsent(velastro::cancelSignal{});
  if (yes) {
    require(!outputs.empty() && statuses[0] == 0);
    require(outputs[0].find("button returned:Evet") != std::string::npos);
    require(outputs[0].find("gave up:true") == std::string::npos);
  }
  // The remaining answers, then failing calls: the window ends either way.
  velastro::showID("123456789", velastro::idWindowTiming{std::chrono::milliseconds(0)});
  return 0;
}
