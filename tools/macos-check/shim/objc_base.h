/* Shim (declarations only): the Objective-C root pieces that Foundation and
 * dispatch build on. Only meaningful in Objective-C++. */
#ifndef VELASTRO_SHIM_OBJC_BASE_H
#define VELASTRO_SHIM_OBJC_BASE_H
#include "shim_base.h"
#ifdef __OBJC__
/* BOOL is signed char on x86_64 macOS and bool on arm64 macOS. */
#if defined(__x86_64__)
typedef signed char BOOL;
#else
typedef bool BOOL;
#endif
#define YES __objc_yes
#define NO __objc_no
#ifdef __cplusplus
#define nil nullptr
#else
#define nil ((id)0)
#endif
typedef long NSInteger;
typedef unsigned long NSUInteger;
#define NS_UNAVAILABLE __attribute__((unavailable))

@protocol NSObject
- (BOOL)isEqual:(nullable id)object;
@end
__attribute__((objc_root_class))
@interface NSObject <NSObject> {
  Class _Nonnull isa;
}
+ (nonnull instancetype)alloc;
+ (nonnull instancetype)new;
- (nonnull instancetype)init;
/* Declared so that ARC reports explicit calls as errors, as with the SDK. */
- (nonnull instancetype)retain;
- (oneway void)release;
- (nonnull instancetype)autorelease;
@end
#endif
#endif
