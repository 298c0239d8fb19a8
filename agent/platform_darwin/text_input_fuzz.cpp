// libFuzzer target for typed text: a "k" message's text, as the relay may
// send any bytes, becomes key events through the translator and the
// simulated Mac's event lines. Nothing crashes, every piece fits one event
// and no cut falls inside a surrogate pair, and what the event lines carry,
// read back, is the text with each byte outside UTF-8 as U+FFFD.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/app.h"
#include "common/protocol.h"
#include "common/utf8.h"
#include "platform_darwin/input.h"
#include "common/testing/fuzz_support.h"

namespace {

using velastro::testing::require;

const std::filesystem::path& simDir() { return velastro::testing::simulatedMac("text"); }

// The text as it should reach the screen: well-formed UTF-8, each stray
// byte replaced.
std::string expected(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = velastro::utf8At(text, i);
    if (ch) {
      out.append(text.substr(i, ch->length));
      i += ch->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool highSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::u16string units = velastro::toUTF16(text);
  std::u16string joined;
  for (const auto piece : velastro::textPieces(units)) {
    require(!piece.empty() && piece.size() <= 20);
    require(!highSurrogate(piece.back()) || joined.size() + piece.size() == units.size());
    joined += piece;
  }
  require(joined == units);

  const std::filesystem::path events = simDir() / "events";
  { std::ofstream(events, std::ios::trunc); }
  static velastro::app a;
  velastro::msg m;
  m.T = "k";
  m.U = text;
  velastro::translate(a, m, std::chrono::steady_clock::now());

  // "text 1 JSON" and "text 0 JSON" for each piece, in order.
  std::ifstream in(events, std::ios::binary);
  std::string typed;
  std::string line;
  bool down = true;
  while (std::getline(in, line)) {
    const std::string head = down ? "text 1 " : "text 0 ";
    require(line.rfind(head, 0) == 0);
    if (down) {
      const auto read = velastro::decode("{\"u\":" + line.substr(head.size()) + "}");
      require(read.has_value());
      typed += read->U;
    }
    down = !down;
  }
  require(down);
  require(typed == expected(text));
  return 0;
}
