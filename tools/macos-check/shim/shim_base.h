/* Declarations-only stand-in for the few macOS SDK facilities that
 * agent/platform_darwin/native/ calls, for the Linux syntax check
 * (tools/macos-check/check.sh). It is not the SDK: it is only ever compiled
 * with -fsyntax-only, never linked or shipped. Every name, type and version
 * here was written from Apple's documented signatures and availability;
 * nothing is copied from SDK headers. A wrong declaration here gives a false
 * pass, so each one is kept to what the native files use. */
#ifndef VELASTRO_SHIM_BASE_H
#define VELASTRO_SHIM_BASE_H
#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifndef __APPLE__
#error "compile with -target <arch>-apple-macos<min>: see tools/macos-check/check.sh"
#endif

#ifdef __cplusplus
#define SHIM_EXTERN_C_BEGIN extern "C" {
#define SHIM_EXTERN_C_END }
#else
#define SHIM_EXTERN_C_BEGIN
#define SHIM_EXTERN_C_END
#endif

/* API_AVAILABLE(macos(v)) becomes a real availability attribute, so calls
 * above the deployment target fail with -Werror=unguarded-availability. */
#define SHIM_AV_macos(v) availability(macos, introduced = v)
#define API_AVAILABLE(p) __attribute__((SHIM_AV_##p))

#define CF_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define CF_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define NS_ASSUME_NONNULL_BEGIN CF_ASSUME_NONNULL_BEGIN
#define NS_ASSUME_NONNULL_END CF_ASSUME_NONNULL_END

#define CF_RETURNS_RETAINED __attribute__((cf_returns_retained))
#define CF_BRIDGED_TYPE(T) __attribute__((objc_bridge(T)))

/* As the SDK's CF_ENUM / CF_OPTIONS: an enum with a fixed underlying type (in
 * C++ no implicit int -> enum conversion); OPTIONS in C++ is a plain integer
 * typedef plus anonymous constants. */
#define CF_ENUM(T, N) enum N : T N; enum N : T
#ifdef __cplusplus
#define CF_OPTIONS(T, N) T N; enum : T
#else
#define CF_OPTIONS(T, N) enum N : T N; enum N : T
#endif

/* MacTypes */
typedef unsigned char UInt8;
typedef unsigned short UInt16;
typedef unsigned int UInt32;
typedef signed int SInt32;
typedef SInt32 OSStatus;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;
typedef unsigned char Boolean;
typedef UInt16 UniChar;
typedef unsigned long UniCharCount;
#endif
