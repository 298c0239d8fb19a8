/* Shim (declarations only): the CoreGraphics subset the native files call:
 * display identity and bounds, bitmap drawing, the screen-capture permission
 * and Quartz events. Availability as documented. */
#ifndef VELASTRO_SHIM_COREGRAPHICS_H
#define VELASTRO_SHIM_COREGRAPHICS_H
#include "../CoreFoundation/CoreFoundation.h"

SHIM_EXTERN_C_BEGIN
CF_ASSUME_NONNULL_BEGIN

/* ---- geometry (64-bit: CGFloat is double) ---- */
typedef double CGFloat;
struct CGPoint { CGFloat x; CGFloat y; };
typedef struct CGPoint CGPoint;
struct CGSize { CGFloat width; CGFloat height; };
typedef struct CGSize CGSize;
struct CGRect { CGPoint origin; CGSize size; };
typedef struct CGRect CGRect;
static inline CGPoint CGPointMake(CGFloat x, CGFloat y) { CGPoint p; p.x = x; p.y = y; return p; }
static inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  CGRect r; r.origin.x = x; r.origin.y = y; r.size.width = w; r.size.height = h; return r;
}

/* ---- displays: bounds are global coordinates in points ---- */
typedef uint32_t CGDirectDisplayID;
typedef uint32_t CGWindowID;
CGDirectDisplayID CGMainDisplayID(void) API_AVAILABLE(macos(10.0));
CGRect CGDisplayBounds(CGDirectDisplayID display) API_AVAILABLE(macos(10.0));

/* ---- screen-recording permission (CGWindow.h) ---- */
bool CGPreflightScreenCaptureAccess(void) API_AVAILABLE(macos(10.15));
bool CGRequestScreenCaptureAccess(void) API_AVAILABLE(macos(10.15));

/* ---- images, colour spaces, bitmap contexts (release calls take NULL) ---- */
typedef struct CF_BRIDGED_TYPE(id) CGImage *CGImageRef;
typedef struct CF_BRIDGED_TYPE(id) CGColorSpace *CGColorSpaceRef;
typedef struct CGContext *CGContextRef;

CGImageRef _Nullable CGImageRetain(CGImageRef _Nullable image);
void CGImageRelease(CGImageRef _Nullable image);

CGColorSpaceRef _Nullable CGColorSpaceCreateDeviceRGB(void) CF_RETURNS_RETAINED;
void CGColorSpaceRelease(CGColorSpaceRef _Nullable space);
/* Named colour spaces (CGColorSpace.h). */
extern const CFStringRef kCGColorSpaceSRGB API_AVAILABLE(macos(10.5));
CGColorSpaceRef _Nullable CGColorSpaceCreateWithName(CFStringRef _Nullable name)
    CF_RETURNS_RETAINED API_AVAILABLE(macos(10.2));

typedef CF_ENUM(uint32_t, CGImageAlphaInfo) {
  kCGImageAlphaNone = 0, kCGImageAlphaPremultipliedLast = 1, kCGImageAlphaPremultipliedFirst = 2,
  kCGImageAlphaLast = 3, kCGImageAlphaFirst = 4, kCGImageAlphaNoneSkipLast = 5,
  kCGImageAlphaNoneSkipFirst = 6, kCGImageAlphaOnly = 7,
};
typedef CF_OPTIONS(uint32_t, CGBitmapInfo) {
  kCGBitmapAlphaInfoMask = 0x1F, kCGBitmapByteOrderMask = 0x7000,
  kCGBitmapByteOrderDefault = (0 << 12), kCGBitmapByteOrder16Little = (1 << 12),
  kCGBitmapByteOrder32Little = (2 << 12), kCGBitmapByteOrder16Big = (3 << 12),
  kCGBitmapByteOrder32Big = (4 << 12),
};

CGContextRef _Nullable CGBitmapContextCreate(void *_Nullable data, size_t width, size_t height,
    size_t bitsPerComponent, size_t bytesPerRow, CGColorSpaceRef _Nullable space,
    uint32_t bitmapInfo) CF_RETURNS_RETAINED;
void CGContextDrawImage(CGContextRef _Nullable c, CGRect rect, CGImageRef _Nullable image);
void CGContextRelease(CGContextRef _Nullable c);
/* The compositing of later drawing (CGContext.h); only the modes used. */
typedef CF_ENUM(int32_t, CGBlendMode) {
  kCGBlendModeNormal = 0, kCGBlendModeCopy = 17,
};
void CGContextSetBlendMode(CGContextRef _Nullable c, CGBlendMode mode) API_AVAILABLE(macos(10.4));

/* ---- display modes (CGDirectDisplay.h): widths in points and in pixels ---- */
typedef struct CF_BRIDGED_TYPE(id) CGDisplayMode *CGDisplayModeRef;
CGDisplayModeRef _Nullable CGDisplayCopyDisplayMode(CGDirectDisplayID display)
    CF_RETURNS_RETAINED API_AVAILABLE(macos(10.6));
size_t CGDisplayModeGetWidth(CGDisplayModeRef _Nullable mode) API_AVAILABLE(macos(10.6));
size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef _Nullable mode) API_AVAILABLE(macos(10.8));
void CGDisplayModeRelease(CGDisplayModeRef _Nullable mode) API_AVAILABLE(macos(10.6));

/* ---- Quartz events (CGEventTypes.h, CGEvent.h, CGRemoteOperation.h) ---- */
typedef struct CF_BRIDGED_TYPE(id) __CGEvent *CGEventRef;
typedef struct CF_BRIDGED_TYPE(id) __CGEventSource *CGEventSourceRef;
typedef uint16_t CGKeyCode;

typedef CF_ENUM(uint32_t, CGMouseButton) {
  kCGMouseButtonLeft = 0, kCGMouseButtonRight = 1, kCGMouseButtonCenter = 2,
};
typedef CF_ENUM(uint32_t, CGScrollEventUnit) {
  kCGScrollEventUnitPixel = 0, kCGScrollEventUnitLine = 1,
};
typedef CF_OPTIONS(uint64_t, CGEventFlags) {
  kCGEventFlagMaskAlphaShift = 0x00010000, kCGEventFlagMaskShift = 0x00020000,
  kCGEventFlagMaskControl = 0x00040000, kCGEventFlagMaskAlternate = 0x00080000,
  kCGEventFlagMaskCommand = 0x00100000, kCGEventFlagMaskNumericPad = 0x00200000,
  kCGEventFlagMaskSecondaryFn = 0x00800000,
};
typedef CF_ENUM(uint32_t, CGEventType) {
  kCGEventNull = 0, kCGEventLeftMouseDown = 1, kCGEventLeftMouseUp = 2,
  kCGEventRightMouseDown = 3, kCGEventRightMouseUp = 4, kCGEventMouseMoved = 5,
  kCGEventLeftMouseDragged = 6, kCGEventRightMouseDragged = 7,
  kCGEventKeyDown = 10, kCGEventKeyUp = 11, kCGEventFlagsChanged = 12,
  kCGEventScrollWheel = 22, kCGEventOtherMouseDown = 25, kCGEventOtherMouseUp = 26,
  kCGEventOtherMouseDragged = 27,
};
typedef CF_ENUM(uint32_t, CGEventField) {
  kCGMouseEventClickState = 1, kCGMouseEventButtonNumber = 3,
  kCGKeyboardEventKeycode = 9, kCGScrollWheelEventIsContinuous = 88,
};
typedef CF_ENUM(uint32_t, CGEventTapLocation) {
  kCGHIDEventTap = 0, kCGSessionEventTap = 1, kCGAnnotatedSessionEventTap = 2,
};

CGEventRef _Nullable CGEventCreateMouseEvent(CGEventSourceRef _Nullable source,
    CGEventType mouseType, CGPoint mouseCursorPosition, CGMouseButton mouseButton)
    CF_RETURNS_RETAINED API_AVAILABLE(macos(10.4));
CGEventRef _Nullable CGEventCreateKeyboardEvent(CGEventSourceRef _Nullable source,
    CGKeyCode virtualKey, bool keyDown) CF_RETURNS_RETAINED API_AVAILABLE(macos(10.4));
/* Variadic: every wheel value passed must really be an int32_t. */
CGEventRef _Nullable CGEventCreateScrollWheelEvent(CGEventSourceRef _Nullable source,
    CGScrollEventUnit units, uint32_t wheelCount, int32_t wheel1, ...)
    CF_RETURNS_RETAINED API_AVAILABLE(macos(10.5));
CGEventRef _Nullable CGEventCreateScrollWheelEvent2(CGEventSourceRef _Nullable source,
    CGScrollEventUnit units, uint32_t wheelCount, int32_t wheel1, int32_t wheel2,
    int32_t wheel3) CF_RETURNS_RETAINED API_AVAILABLE(macos(10.13));
void CGEventSetIntegerValueField(CGEventRef _Nullable event, CGEventField field, int64_t value)
    API_AVAILABLE(macos(10.4));
void CGEventSetFlags(CGEventRef _Nullable event, CGEventFlags flags) API_AVAILABLE(macos(10.4));
void CGEventKeyboardSetUnicodeString(CGEventRef _Nullable event, UniCharCount stringLength,
    const UniChar *_Nullable unicodeString) API_AVAILABLE(macos(10.4));
void CGEventPost(CGEventTapLocation tap, CGEventRef _Nullable event) API_AVAILABLE(macos(10.4));

CF_ASSUME_NONNULL_END
SHIM_EXTERN_C_END
#endif
