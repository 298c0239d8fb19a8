#pragma once
// The output size of a screen grab: the display's size in pixels, narrowed to
// a maximum width with the height in proportion. Shared by the macOS set-up
// and the simulated one so both size frames the same way. Pure; any thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace velastro {

struct pixelSize {
  std::int32_t w = 0;
  std::int32_t h = 0;
};

// `width` and `height` are the display's size in points and `scale` its
// pixels per point; a scale below 1 (or not a number) counts as 1. Fails when
// either side would fall below one pixel, or when a frame would not fit the
// 32-bit byte count that a grab is given.
inline std::optional<pixelSize> outputSize(double width, double height, double scale,
                                           std::int32_t maxWidth) {
  constexpr double int32Max = std::numeric_limits<std::int32_t>::max();
  if (!(scale >= 1)) scale = 1;
  const double pwd = std::trunc(width * scale);
  const double phd = std::trunc(height * scale);
  // Negated comparisons so that NaN fails too.
  if (!(pwd >= 1 && pwd <= int32Max) || !(phd >= 1 && phd <= int32Max)) return std::nullopt;
  const auto pw = static_cast<std::int64_t>(pwd);
  const auto ph = static_cast<std::int64_t>(phd);
  const std::int64_t w = std::min<std::int64_t>(maxWidth, pw);
  if (w < 1) return std::nullopt;
  const std::int64_t h = ph * w / pw;  // both below 2^31: the product fits
  if (h < 1) return std::nullopt;
  if (w * h * 4 > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return pixelSize{static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

}  // namespace velastro
