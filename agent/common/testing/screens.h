#pragma once
// The realistic screen fixtures (PNG files) as a frame source delivers them:
// 4 bytes a pixel in blue, green, red, alpha order. For tests and
// benchmarks; reads with libpng on the calling thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace velastro::testing {

struct bgraPicture {
  int w = 0;
  int h = 0;
  int stride = 0;
  std::vector<std::uint8_t> pix;  // h rows of stride bytes
};

// Reads an 8-bit RGB or RGBA PNG. Rows get `padding` extra bytes (0xEE) and
// every pixel the alpha `alpha(x, y)` when given, else the file's alpha (or
// 255). Nullopt when the file cannot be read.
std::optional<bgraPicture> loadScreen(const std::filesystem::path& file, int padding = 0,
                                      std::uint8_t (*alpha)(int x, int y) = nullptr);

}  // namespace velastro::testing
