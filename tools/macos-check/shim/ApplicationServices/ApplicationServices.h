/* Shim (declarations only): ApplicationServices = CoreGraphics plus the
 * accessibility-trust check of HIServices. */
#ifndef VELASTRO_SHIM_APPLICATIONSERVICES_H
#define VELASTRO_SHIM_APPLICATIONSERVICES_H
#include "../CoreGraphics/CoreGraphics.h"
SHIM_EXTERN_C_BEGIN
CF_ASSUME_NONNULL_BEGIN
/* The prompt it may show is asynchronous; the answer is not affected by it. */
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef _Nullable options) API_AVAILABLE(macos(10.9));
extern CFStringRef kAXTrustedCheckOptionPrompt API_AVAILABLE(macos(10.9));
CF_ASSUME_NONNULL_END
SHIM_EXTERN_C_END
#endif
