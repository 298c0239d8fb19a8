/*
 * Decodes a PNG through libpng into tightly packed RGBA, then copies it into a BGRA picture with
 * optional row padding and replaced alpha. The header step fixes the size and output format, which
 * the row buffer depends on, so it must come before the pixel step.
 */
#include "common/testing/screens.h"

#include <cstdio>
#include <memory>

#include <png.h>

namespace velastro::testing {
namespace {

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// libpng reports errors by longjmp, so the two steps that call it keep no
// local that needs destroying; their callers own every buffer.
bool readHeader(png_structp png, png_infop info, std::FILE* f, int& w, int& h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_info(png, info);
  const png_byte depth = png_get_bit_depth(png, info);
  const png_byte type = png_get_color_type(png, info);
  // 16-bit, palette and greyscale images are refused rather than converted.
  if (depth != 8 || (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGBA)) return false;
  if (type == PNG_COLOR_TYPE_RGB) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  // Makes the filler take effect in the row layout: RGB and RGBA files both yield 4 bytes a pixel,
  // which readRGBA's buffer size relies on.
  png_read_update_info(png, info);
  w = static_cast<int>(png_get_image_width(png, info));
  h = static_cast<int>(png_get_image_height(png, info));
  return true;
}

bool readImage(png_structp png, png_bytep* rows) {
  // Set again here because the jump target from readHeader became invalid when that function
  // returned.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // Reads through to the end of the file, so a PNG cut off after its pixels also fails.
  png_read_end(png, nullptr);
  return true;
}

bool readRGBA(png_structp png, png_infop info, std::FILE* f, std::vector<std::uint8_t>& rgba,
              int& w, int& h) {
  if (!readHeader(png, info, f, w, h)) return false;
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  rgba.resize(rowBytes * static_cast<std::size_t>(h));
  std::vector<png_bytep> rows(static_cast<std::size_t>(h));
  // Each row pointer leads into the one rgba block, so libpng fills it in place.
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = rgba.data() + y * rowBytes;
  return readImage(png, rows.data());
}

}  // namespace

std::optional<bgraPicture> loadScreen(const std::filesystem::path& file, int padding,
                                      std::uint8_t (*alpha)(int x, int y)) {
  const std::unique_ptr<std::FILE, fileCloser> f(std::fopen(file.c_str(), "rb"));
  if (!f) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> rgba;
  int w = 0;
  int h = 0;
  const bool ok = info != nullptr && readRGBA(png, info, f.get(), rgba, w, h);
  // Runs on success and failure alike, before the early return, so the libpng structures are not
  // leaked.
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (!ok) return std::nullopt;

  bgraPicture p;
  p.w = w;
  p.h = h;
  p.stride = w * 4 + padding;
  // Fills everything with 0xEE; the copy overwrites only the pixels. With w = 3 and padding 4 the
  // stride is 16: 12 pixel bytes, then 4 that keep 0xEE.
  p.pix.assign(static_cast<std::size_t>(p.stride) * static_cast<std::size_t>(h), 0xEE);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
    std::uint8_t* dst = p.pix.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(p.stride);
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
      // Swaps red and blue: R, G, B of 10, 20, 30 is stored as 30, 20, 10.
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = alpha != nullptr ? alpha(x, y) : src[3];
    }
  }
  return p;
}

}  // namespace velastro::testing
