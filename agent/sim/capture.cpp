// The simulated screen grabber: skInit and skGrab over the "screen" file of
// the simulation directory, a text line "WIDTH HEIGHT\n" followed by
// WIDTH x HEIGHT blue-green-red-alpha pixels, rows without padding. Without
// the file set-up fails, as it does on a Mac without the screen-recording
// permission. One caller at a time, like the native grabber it stands in for.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform_darwin/capture_size.h"
#include "platform_darwin/native.h"
#include "sim/sim_files.h"

namespace {

using velastro::pixelSize;

// The screen as it was when set up, and the output size chosen for it.
struct captureState {
  bool ready = false;
  pixelSize src;
  pixelSize out;
};

captureState state;

struct screenFile {
  pixelSize size;
  std::string bytes;     // the whole file
  std::size_t first = 0; // offset of the first pixel
};

// A positive decimal number ending exactly at `text`'s end.
std::optional<std::int32_t> parseSide(std::string_view text) {
  std::int32_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || v < 1) return std::nullopt;
  return v;
}

// The screen file, or nullopt when it is absent, malformed or truncated.
std::optional<screenFile> readScreen() {
  auto content = velastro::sim::readSimFile("screen");
  if (!content) return std::nullopt;
  const std::size_t eol = content->find('\n');
  if (eol == std::string::npos || eol > 32) return std::nullopt;
  const std::string_view header(content->data(), eol);
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto w = parseSide(header.substr(0, space));
  auto h = parseSide(header.substr(space + 1));
  if (!w || !h) return std::nullopt;
  const std::size_t first = eol + 1;
  const auto pixels = static_cast<std::uint64_t>(*w) * static_cast<std::uint64_t>(*h);
  if (pixels * 4 != content->size() - first) return std::nullopt;
  return screenFile{{*w, *h}, std::move(*content), first};
}

// Nearest-neighbour copy of the screen into `out.w` x `out.h` pixels.
void scaleInto(const screenFile& screen, pixelSize out, std::uint8_t* dst) {
  const auto* src = reinterpret_cast<const std::uint8_t*>(screen.bytes.data()) + screen.first;
  const std::int64_t sw = screen.size.w;
  const std::int64_t sh = screen.size.h;
  const auto rowBytes = static_cast<std::size_t>(out.w) * 4;
  for (std::int64_t y = 0; y < out.h; ++y) {
    const std::int64_t sy = y * sh / out.h;
    const std::uint8_t* srow = src + static_cast<std::size_t>(sy * sw * 4);
    std::uint8_t* drow = dst + static_cast<std::size_t>(y) * rowBytes;
    if (out.w == sw) {
      std::memcpy(drow, srow, rowBytes);
      continue;
    }
    for (std::int64_t x = 0; x < out.w; ++x) {
      const std::int64_t sx = x * sw / out.w;
      std::memcpy(drow + x * 4, srow + sx * 4, 4);
    }
  }
}

}  // namespace

extern "C" int skInit(int32_t maxWidth, int32_t* width, int32_t* height) {
  // A failed set-up leaves nothing a later grab could use.
  state = {};
  if (width == nullptr || height == nullptr) return 0;
  auto screen = readScreen();
  if (!screen) return 0;
  auto out = velastro::outputSize(screen->size.w, screen->size.h, 1, maxWidth);
  if (!out) return 0;
  state = {true, screen->size, *out};
  *width = out->w;
  *height = out->h;
  return 1;
}

extern "C" int skGrab(uint8_t* buffer, int32_t length) {
  if (!state.ready || buffer == nullptr) return 0;
  if (static_cast<std::int64_t>(length) < static_cast<std::int64_t>(state.out.w) * state.out.h * 4)
    return 0;
  auto screen = readScreen();
  if (!screen) return 0;
  // A changed size is a display change: the caller sets up again.
  if (screen->size.w != state.src.w || screen->size.h != state.src.h) return 0;
  scaleInto(*screen, state.out, buffer);
  return 1;
}
