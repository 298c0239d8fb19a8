#pragma once
// The frame pipeline: while a session runs, polls a frame source ten times a
// second and sends each changed picture as one JPEG binary message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app.h"
#include "jpeg.h"
#include "platform.h"

namespace velastro {

// An RGBA image: 4 bytes a pixel, rows of w * 4 bytes.
struct rgbaImage {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> pix;
};

// Size of the picture sent for a w x h source: at most 1920 pixels wide,
// the height in proportion, rounded down. A source over 1920 times wider
// than tall gets height 0 and gives no picture.
struct imageSize {
  int w = 0;
  int h = 0;
};
imageSize scaledSize(int w, int h);

// Converts BGRA rows to RGBA, scaling down to at most 1920 pixels wide by
// nearest neighbour (the top-left source pixel of each output pixel's area);
// alpha becomes 255. `pix` holds h rows of `stride` bytes. An empty image
// for sizes that describe no picture.
rgbaImage toRGBA(const std::uint8_t* pix, int w, int h, int stride);

// Change detection and encoding for one capture task. Owned and used by that
// task alone; it holds the JPEG encoder with its reused output buffer and at
// most a strip of converted rows, never a second full-size picture.
struct framePipeline {
  std::uint64_t seed = 0;      // hash seed, never 0
  std::uint64_t lastSent = 0;  // hash of the last picture handed out to send
  frame lastHashed;            // the last call's frame when usable: its hash is lastSent

  explicit framePipeline(std::uint64_t hashSeed) : seed(hashSeed) {}

  // Hashes every stored byte of `f`. True (and the hash recorded as sent)
  // when it differs from the last sent picture; false as well for a frame
  // that is not ok or describes no picture. A frame its source calls the
  // same as the one before is not hashed when that one was: its hash is
  // lastSent already.
  bool changed(const frame& f);

  // The JPEG that toRGBA followed by baseline encoding gives for `f`, made
  // without the full RGBA copy. Valid until the next call; empty on failure.
  std::span<const std::uint8_t> encode(const frame& f);

 private:
  jpegEncoder jpeg_;
  std::vector<std::size_t> cols_;   // source byte offset of each output column
  std::vector<std::uint8_t> strip_;  // a few converted output rows
};

// True when `f` is ok and its size describes a picture that can be sent.
bool usableFrame(const frame& f);

// A random hash seed, drawn again until it is not 0.
std::uint64_t drawSeed();

// Capture timing; tests shorten it.
struct captureTiming {
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(100);
  // How often a task waiting for the previous one to finish looks at its
  // own cancellation.
  std::chrono::steady_clock::duration lockPoll = std::chrono::milliseconds(20);
};

// Body of the capture thread; returns when `ctx` is cancelled or a frame
// cannot be sent. Only one capture task uses the screen at a time: a new
// one waits for the previous to return, and gives up if cancelled first.
// The frame source it creates is closed on every way out.
void capture(app& a, std::shared_ptr<cancelSignal> ctx, captureTiming timing = {});

}  // namespace velastro
