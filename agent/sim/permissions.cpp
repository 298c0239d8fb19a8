// The simulated Mac's privacy permissions: the "permissions" file holds
// "screen=0|1 ax=0|1"; a permission is refused only by an explicit 0, so an
// absent file or key means allowed. Requests are recorded as event lines.
#include <sstream>
#include <string>
#include <string_view>

#include "platform_darwin/native.h"
#include "sim_files.h"

namespace {

bool allowed(std::string_view key) {
  auto content = velastro::sim::readSimFile("permissions");
  if (!content) return true;
  std::istringstream words(*content);
  std::string word;
  bool result = true;
  while (words >> word) {
    // The last entry for a key counts.
    if (word.size() == key.size() + 2 && word.compare(0, key.size(), key) == 0 &&
        word[key.size()] == '=') {
      result = word.back() != '0';
    }
  }
  return result;
}

}  // namespace

extern "C" {

int32_t permScreen(void) { return allowed("screen") ? 1 : 0; }

void permScreenRequest(void) { velastro::sim::appendEvent("permScreenRequest"); }

int32_t permAX(int32_t prompt) {
  velastro::sim::appendEvent(prompt != 0 ? "permAX 1" : "permAX 0");
  return allowed("ax") ? 1 : 0;
}

}  // extern "C"
