// The event injector on macOS: Core Graphics events made without an event
// source, posted at the HID event tap and released right after posting.
// Posting needs the accessibility trust; without it macOS drops the events
// silently. Connection thread only.

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>
#include <initializer_list>

#include "platform_darwin/buttons.h"
#include "platform_darwin/native.h"

namespace {

using velastro::mouseEvent;

// The shared button record speaks in Core Graphics numbers.
static_assert(static_cast<std::uint32_t>(kCGEventLeftMouseDown) == velastro::leftDown);
static_assert(static_cast<std::uint32_t>(kCGEventLeftMouseUp) == velastro::leftUp);
static_assert(static_cast<std::uint32_t>(kCGEventRightMouseDown) == velastro::rightDown);
static_assert(static_cast<std::uint32_t>(kCGEventRightMouseUp) == velastro::rightUp);
static_assert(static_cast<std::uint32_t>(kCGEventMouseMoved) == velastro::mouseMoved);
static_assert(static_cast<std::uint32_t>(kCGEventLeftMouseDragged) == velastro::leftDragged);
static_assert(static_cast<std::uint32_t>(kCGEventRightMouseDragged) == velastro::rightDragged);
static_assert(static_cast<std::uint32_t>(kCGEventOtherMouseDown) == velastro::otherDown);
static_assert(static_cast<std::uint32_t>(kCGEventOtherMouseUp) == velastro::otherUp);
static_assert(static_cast<std::uint32_t>(kCGEventOtherMouseDragged) == velastro::otherDragged);
static_assert(static_cast<std::uint32_t>(kCGMouseButtonLeft) == velastro::buttonLeft);
static_assert(static_cast<std::uint32_t>(kCGMouseButtonRight) == velastro::buttonRight);
static_assert(static_cast<std::uint32_t>(kCGMouseButtonCenter) == velastro::buttonCenter);

velastro::buttonState buttons;

// Posts and releases an event; creation fails only when the system is out of
// resources, and then there is nothing to post.
void post(CGEventRef event) {
  if (event == nullptr) return;
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
}

void postMouse(mouseEvent e, double x, double y, std::int32_t clicks) {
  CGEventRef event = CGEventCreateMouseEvent(nullptr, static_cast<CGEventType>(e.type),
                                             CGPointMake(x, y),
                                             static_cast<CGMouseButton>(e.button));
  if (event == nullptr) return;
  CGEventSetIntegerValueField(event, kCGMouseEventClickState, clicks);
  post(event);
}

}  // namespace

extern "C" {

void displayRect(double* x, double* y, double* width, double* height) {
  const CGRect r = CGDisplayBounds(CGMainDisplayID());
  *x = r.origin.x;
  *y = r.origin.y;
  *width = r.size.width;
  *height = r.size.height;
}

void evMouseMove(double x, double y) {
  const mouseEvent e = buttons.move(x, y);
  post(CGEventCreateMouseEvent(nullptr, static_cast<CGEventType>(e.type), CGPointMake(x, y),
                               static_cast<CGMouseButton>(e.button)));
}

void evMouseButton(int32_t button, int32_t down, double x, double y, int32_t clicks) {
  postMouse(buttons.press(button, down, x, y), x, y, clicks);
}

void evScroll(int32_t amount) {
  // One wheel axis (vertical); the variadic call reads it as an int32_t.
  post(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 1, amount));
}

void evKey(uint16_t vk, int32_t down, uint64_t flags) {
  CGEventRef event = CGEventCreateKeyboardEvent(nullptr, vk, down != 0);
  if (event == nullptr) return;
  // Replaces every flag: an event without a source could otherwise pick up
  // modifiers from the hardware state.
  CGEventSetFlags(event, flags);
  post(event);
}

void evText(const uint16_t* units, int32_t count) {
  if (units == nullptr || count <= 0) return;
  for (bool down : {true, false}) {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 0, down);
    if (event == nullptr) continue;
    CGEventKeyboardSetUnicodeString(event, static_cast<UniCharCount>(count), units);
    post(event);
  }
}

void evReleaseButtons(void) {
  while (auto e = buttons.releaseNext()) {
    // Not part of a click sequence, so no click count.
    postMouse(*e, buttons.lastX, buttons.lastY, 0);
  }
}

}  // extern "C"
