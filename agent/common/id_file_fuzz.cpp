// libFuzzer target for the ID file: whatever a file holds, reading it gives
// its content trimmed of white space, and an ID the relay gave is stored
// byte for byte and read back trimmed.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "connection.h"
#include "common/testing/fuzz_support.h"

namespace {

using velastro::testing::require;

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::filesystem::path& dir() {
  static const std::filesystem::path d = velastro::testing::scratchDir("id-file");
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = dir() / "id.txt";
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }
  require(velastro::storedID(file) == trimmed(bytes));

  require(!velastro::storeID(file, bytes));
  require(raw(file) == bytes);
  require(velastro::storedID(file) == trimmed(bytes));
  return 0;
}
