// The privacy permission routines on macOS: screen recording through Core
// Graphics, accessibility trust through the Accessibility API.
#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#include "platform_darwin/native.h"

extern "C" {

int32_t permScreen(void) { return CGPreflightScreenCaptureAccess() ? 1 : 0; }

void permScreenRequest(void) {
  // Shows the system's request only while access is undecided; whether it
  // was granted is read later through permScreen.
  (void)CGRequestScreenCaptureAccess();
}

int32_t permAX(int32_t prompt) {
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {prompt != 0 ? kCFBooleanTrue : kCFBooleanFalse};
  CFDictionaryRef options = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                               &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
  // Without the dictionary the check still answers, only without a prompt.
  Boolean trusted = AXIsProcessTrustedWithOptions(options);
  if (options != nullptr) CFRelease(options);
  return trusted ? 1 : 0;
}

}  // extern "C"
