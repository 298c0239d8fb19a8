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
#include "platform_darwin/native.h"

namespace velastro {

struct sourceTiming {
  // Pause after a failed set-up or grab, so a missing permission, a locked
  // screen or a sleeping display costs at most one set-up per pause.
  std::chrono::milliseconds setupPause{1000};
  // How the pause is waited; empty means sleeping the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct macSource final : frameSource {
  bool ready = false;             // the native grabber is set up for this source
  displayInfo shown{};            // the main display when the grabber was set up
  int w = 0;                      // frame width in pixels
  int h = 0;                      // frame height in pixels
  std::vector<std::uint8_t> buf;  // w * h * 4 bytes, the last grab's pixels; written only by grabs
  sourceTiming timing;

  macSource() = default;
  explicit macSource(sourceTiming t) : timing(std::move(t)) {}

  // One grab. Sets the grabber up first when needed (after any failed grab
  // too). A grab fails when the main display is no longer the one set up
  // for (another ID, other bounds or scale), so the picture follows the
  // display that input is mapped onto. A failed set-up or grab pauses before
  // it reports no frame. Blocks for up to the set-up wait plus the pause, or
  // the grab wait plus the pause.
  frame Next() override;
  // Drops the buffer; the native state stays until the next set-up.
  void Close() override;
};

}  // namespace velastro
