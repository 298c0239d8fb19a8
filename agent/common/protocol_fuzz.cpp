// libFuzzer target for the message reader: it must never crash, and whatever
// it accepts must read back the same after being written out again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = velastro::decode(text);
  if (!first) return 0;
  auto second = velastro::decode(velastro::encode(*first));
  if (!second || !(*second == *first)) std::abort();
  return 0;
}
