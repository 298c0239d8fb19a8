#include "platform_darwin/frame_source.h"

#include <limits>
#include <memory>
#include <new>
#include <thread>

namespace velastro {
namespace {

constexpr std::int32_t maxWidth = 1920;

// A size the native set-up may report and a 32-bit grab length can hold.
bool usable(std::int32_t w, std::int32_t h) {
  if (w < 1 || h < 1) return false;
  return static_cast<std::int64_t>(w) * h * 4 <= std::numeric_limits<std::int32_t>::max();
}

// The buffer is sized from what the platform reports, up to 2 GiB: one that
// cannot be had is a failed set-up like any other, not an exception.
bool allocate(std::vector<std::uint8_t>& buf, std::int32_t w, std::int32_t h) {
  try {
    buf.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
    return true;
  } catch (const std::bad_alloc&) {
    buf = {};
    return false;
  }
}

bool sameDisplay(const displayInfo& a, const displayInfo& b) {
  return a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         a.scale == b.scale;
}

displayInfo currentDisplay() {
  displayInfo d{};
  mainDisplay(&d);
  return d;
}

void pause(const sourceTiming& timing) {
  if (timing.sleep) {
    timing.sleep(timing.setupPause);
  } else {
    std::this_thread::sleep_for(timing.setupPause);
  }
}

bool setUp(macSource& s) {
  // Read before the set-up: a change in between makes the next grab set up
  // again instead of leaving the picture on the old display.
  const displayInfo display = currentDisplay();
  std::int32_t nw = 0;
  std::int32_t nh = 0;
  if (skInit(maxWidth, &nw, &nh) == 0 || !usable(nw, nh) || !allocate(s.buf, nw, nh)) return false;
  s.shown = display;
  s.w = nw;
  s.h = nh;
  s.ready = true;
  return true;
}

}  // namespace

frame macSource::Next() {
  if (!ready && !setUp(*this)) {
    pause(timing);
    return {};
  }
  const int grabbed =
      sameDisplay(currentDisplay(), shown) ? skGrab(buf.data(), static_cast<std::int32_t>(buf.size())) : 0;
  if (grabbed == 0) {
    ready = false;
    pause(timing);
    return {};
  }
  // 2: the grabber left the buffer as the last grab filled it.
  return {buf.data(), w, h, w * 4, true, grabbed == 2};
}

void macSource::Close() {
  buf = {};
}

std::unique_ptr<frameSource> newFrameSource() {
  return std::make_unique<macSource>();
}

}  // namespace velastro
