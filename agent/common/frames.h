#pragma once
// The frame pipeline: while a session runs, polls a frame source ten times a
// second and sends each changed picture as one JPEG binary message.

#include <cstdint>
#include <memory>
#include <vector>

#include "app.h"

namespace velastro {

// An RGBA image: 4 bytes a pixel, rows of w * 4 bytes.
struct rgbaImage {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> pix;
};

// Converts BGRA rows to RGBA, scaling down to at most 1920 pixels wide by
// nearest neighbour; alpha becomes 255.
rgbaImage toRGBA(const std::uint8_t* pix, int w, int h, int stride);

// Body of the capture thread; returns when `ctx` is cancelled or a frame
// cannot be sent.
void capture(app& a, std::shared_ptr<cancelSignal> ctx);

}  // namespace velastro
