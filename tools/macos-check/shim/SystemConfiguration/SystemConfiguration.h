/* Shim (declarations only): the SystemConfiguration subset the native files
 * call: the proxy settings of the current network and dynamic-store
 * notifications on a run loop. Availability as documented. */
#ifndef VELASTRO_SHIM_SYSTEMCONFIGURATION_H
#define VELASTRO_SHIM_SYSTEMCONFIGURATION_H
#include "../CoreFoundation/CoreFoundation.h"

SHIM_EXTERN_C_BEGIN
CF_ASSUME_NONNULL_BEGIN

typedef const struct CF_BRIDGED_TYPE(id) __SCDynamicStore *SCDynamicStoreRef;
typedef struct {
  CFIndex version;
  void *_Nullable info;
  const void *_Nonnull (*_Nullable retain)(const void *info);
  void (*_Nullable release)(const void *info);
  CFStringRef _Nonnull (*_Nullable copyDescription)(const void *info);
} SCDynamicStoreContext;
typedef void (*SCDynamicStoreCallBack)(SCDynamicStoreRef store, CFArrayRef changedKeys,
    void *_Nullable info);

SCDynamicStoreRef _Nullable SCDynamicStoreCreate(CFAllocatorRef _Nullable allocator,
    CFStringRef name, SCDynamicStoreCallBack _Nullable callout,
    SCDynamicStoreContext *_Nullable context) CF_RETURNS_RETAINED API_AVAILABLE(macos(10.1));
Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef _Nullable keys,
    CFArrayRef _Nullable patterns) API_AVAILABLE(macos(10.1));
CFRunLoopSourceRef _Nullable SCDynamicStoreCreateRunLoopSource(CFAllocatorRef _Nullable allocator,
    SCDynamicStoreRef store, CFIndex order) CF_RETURNS_RETAINED API_AVAILABLE(macos(10.1));
CFPropertyListRef _Nullable SCDynamicStoreCopyValue(SCDynamicStoreRef _Nullable store,
    CFStringRef key) CF_RETURNS_RETAINED API_AVAILABLE(macos(10.1));

/* SCDynamicStoreCopySpecific.h and SCSchemaDefinitions.h */
CFDictionaryRef _Nullable SCDynamicStoreCopyProxies(SCDynamicStoreRef _Nullable store)
    CF_RETURNS_RETAINED API_AVAILABLE(macos(10.1));
extern const CFStringRef kSCPropNetProxiesHTTPSEnable API_AVAILABLE(macos(10.1));
extern const CFStringRef kSCPropNetProxiesHTTPSProxy API_AVAILABLE(macos(10.1));
extern const CFStringRef kSCPropNetProxiesHTTPSPort API_AVAILABLE(macos(10.1));
extern const CFStringRef kSCPropNetProxiesSOCKSEnable API_AVAILABLE(macos(10.1));
extern const CFStringRef kSCPropNetProxiesSOCKSProxy API_AVAILABLE(macos(10.1));
extern const CFStringRef kSCPropNetProxiesSOCKSPort API_AVAILABLE(macos(10.1));
extern const CFStringRef kSCPropNetProxiesExceptionsList API_AVAILABLE(macos(10.1));
extern const CFStringRef kSCPropNetProxiesExcludeSimpleHostnames API_AVAILABLE(macos(10.4));

CF_ASSUME_NONNULL_END
SHIM_EXTERN_C_END
#endif
