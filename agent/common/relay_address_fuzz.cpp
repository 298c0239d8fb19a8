// libFuzzer target for the relay address: whatever text it is given, the
// reader never crashes or asserts, and an address it accepts is one the
// agent can dial as written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay_address.h"
#include "uri.h"
#include "common/testing/fuzz_support.h"

namespace {

using velastro::testing::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto a = velastro::parseRelayAddress(text);
  if (!a) return 0;
  require(velastro::printableASCII(text) && velastro::authorityForm(text));
  require(!a->host.empty() && a->port != 0);
  require(a->hostHeader.find('%') == std::string::npos);
  require(a->hostHeader.find('@') == std::string::npos);
  require(!a->target.empty() && a->target.front() == '/');
  require(a->target.find_first_of("?#") == std::string::npos);
  return 0;
}
