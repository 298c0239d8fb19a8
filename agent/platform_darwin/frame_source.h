#pragma once
// The macOS frame source: still screenshots of the main display, cursor
// included, at most 1920 pixels wide, from the native grabber (skInit,
// skGrab). The native grabber keeps one set of state per process, so only one
// source may be in use at a time.
//
// Next and Close are called only by the capture thread that owns the source.
// The source owns its pixel buffer; a frame's pixels stay valid until the
// next Next or Close.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/platform.h"

namespace velastro {

struct sourceTiming {
  // Pause after a failed set-up, so a missing permission or display costs at
  // most one attempt per pause.
  std::chrono::milliseconds setupPause{1000};
  // How the pause is waited; empty means sleeping the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct macSource final : frameSource {
  bool ready = false;             // the native grabber is set up for this source
  int w = 0;                      // frame width in pixels
  int h = 0;                      // frame height in pixels
  std::vector<std::uint8_t> buf;  // w * h * 4 bytes, overwritten by every grab
  sourceTiming timing;

  macSource() = default;
  explicit macSource(sourceTiming t) : timing(std::move(t)) {}

  // One grab. Sets the grabber up first when needed (after any failed grab
  // too, which follows display changes). Blocks for up to the set-up wait
  // plus the pause, or the grab wait.
  frame Next() override;
  // Drops the buffer; the native state stays until the next set-up.
  void Close() override;
};

}  // namespace velastro
