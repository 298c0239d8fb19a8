#pragma once
// Baseline JPEG encoding of screen pictures with libjpeg-turbo: quality 60,
// luma sampled 2x2 and chroma 1x1, standard Huffman tables, no restart
// markers, no JFIF (APP0) marker. The bytes of one picture run from SOI to
// EOI.
//
// One encoder belongs to one thread at a time (the capture task). It keeps
// its libjpeg state and its output buffer from picture to picture, so a
// steady stream of frames allocates nothing after the first few.

#include <cstdint>
#include <memory>
#include <span>

namespace velastro {

// Layout of the 4-byte pixels handed to the encoder; the fourth byte is
// never read, so both orders give the same JPEG for the same colours.
enum class pixelOrder { rgba, bgra };

class jpegEncoder {
 public:
  jpegEncoder();
  ~jpegEncoder();
  jpegEncoder(const jpegEncoder&) = delete;
  jpegEncoder& operator=(const jpegEncoder&) = delete;

  // Starts a picture of w x h pixels. False when libjpeg refuses the size
  // (0, or over 65,500) or fails; the encoder is then ready for a new begin.
  bool begin(int w, int h, pixelOrder order);

  // Hands over the next `n` rows, top to bottom, each of w * 4 bytes; the
  // rows are only read. False on failure (the picture is then abandoned).
  bool rows(const std::uint8_t* const* rows, int n);

  // Ends the picture. The JPEG stays valid until the next begin; empty when
  // the picture failed or not all rows were given.
  std::span<const std::uint8_t> finish();

  // A whole picture of h rows of `stride` bytes.
  std::span<const std::uint8_t> encode(const std::uint8_t* pix, int w, int h,
                                       int stride, pixelOrder order);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace velastro
