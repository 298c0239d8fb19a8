#pragma once
// The event injector's mouse-button bookkeeping: which buttons it holds, the
// event type and button each pointer event gets, and where it last put the
// pointer. Shared by the macOS injector (native/events.cpp) and the
// simulated one (agent/sim/events.cpp), so both decide alike and differ only
// in how they post.
//
// The numbers are the Core Graphics event types and mouse buttons; the macOS
// injector checks them against the named constants at compile time.
//
// One record per process, owned by the injector. Only the connection thread
// posts events, so the record has no lock.

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace velastro {

// Event types of pointer events.
enum class mouseType : std::uint32_t {
  leftDown = 1,
  leftUp = 2,
  rightDown = 3,
  rightUp = 4,
  moved = 5,
  leftDragged = 6,
  rightDragged = 7,
  otherDown = 25,
  otherUp = 26,
  otherDragged = 27,
};

// Mouse buttons as the events name them.
enum class mouseButton : std::uint32_t {
  left = 0,
  right = 1,
  center = 2,
};

// One pointer event to post, without its position and click count.
struct mouseEvent {
  mouseType type;
  mouseButton button;
};

struct buttonState {
  std::uint32_t mask = 0;  // held buttons: 1 left, 2 right, 4 other
  double lastX = 0;        // last position a pointer event was posted at
  double lastY = 0;

  // A move to (x, y): a drag of the first held button (left, then right,
  // then other), else a plain move.
  mouseEvent move(double x, double y) {
    lastX = x;
    lastY = y;
    if ((mask & 1) != 0) return {mouseType::leftDragged, mouseButton::left};
    if ((mask & 2) != 0) return {mouseType::rightDragged, mouseButton::right};
    if ((mask & 4) != 0) return {mouseType::otherDragged, mouseButton::center};
    return {mouseType::moved, mouseButton::left};
  }

  // A press (down non-zero) or release of `button`: 0 left, 2 right, any
  // other value the other button. The mask changes before the event is
  // made, so a move that follows sees it.
  mouseEvent press(std::int32_t button, std::int32_t down, double x, double y) {
    lastX = x;
    lastY = y;
    const held h = heldFor(button);
    if (down != 0) {
      mask |= h.bit;
    } else {
      mask &= ~h.bit;
    }
    return {down != 0 ? h.down : h.up, h.button};
  }

  // The release of one button still held (left first), clearing it from the
  // mask; nullopt once none is held. Posted at (lastX, lastY) when a session
  // ends, so the next session does not start in the middle of a drag.
  std::optional<mouseEvent> releaseNext() {
    for (std::int32_t button : {0, 2, 1}) {
      const held h = heldFor(button);
      if ((mask & h.bit) == 0) continue;
      mask &= ~h.bit;
      return mouseEvent{h.up, h.button};
    }
    return std::nullopt;
  }

 private:
  struct held {
    std::uint32_t bit;
    mouseButton button;
    mouseType down;
    mouseType up;
  };

  static held heldFor(std::int32_t button) {
    if (button == 0) return {1, mouseButton::left, mouseType::leftDown, mouseType::leftUp};
    if (button == 2) return {2, mouseButton::right, mouseType::rightDown, mouseType::rightUp};
    return {4, mouseButton::center, mouseType::otherDown, mouseType::otherUp};
  }
};

}  // namespace velastro
