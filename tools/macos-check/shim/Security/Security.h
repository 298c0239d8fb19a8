/* Shim (declarations only): the Security.framework trust-evaluation subset. */
#ifndef VELASTRO_SHIM_SECURITY_H
#define VELASTRO_SHIM_SECURITY_H
#include "../CoreFoundation/CoreFoundation.h"
SHIM_EXTERN_C_BEGIN
CF_ASSUME_NONNULL_BEGIN
typedef struct CF_BRIDGED_TYPE(id) __SecCertificate *SecCertificateRef;
typedef struct CF_BRIDGED_TYPE(id) __SecPolicy *SecPolicyRef;
typedef struct CF_BRIDGED_TYPE(id) __SecTrust *SecTrustRef;
enum { errSecSuccess = 0 };

SecCertificateRef _Nullable SecCertificateCreateWithData(CFAllocatorRef _Nullable allocator,
    CFDataRef data) CF_RETURNS_RETAINED API_AVAILABLE(macos(10.6));
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef _Nullable hostname)
    CF_RETURNS_RETAINED API_AVAILABLE(macos(10.6));
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef _Nullable policies,
    SecTrustRef _Nullable *_Nonnull CF_RETURNS_RETAINED trust) API_AVAILABLE(macos(10.3));
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef _Nullable *_Nullable CF_RETURNS_RETAINED error)
    API_AVAILABLE(macos(10.14));
OSStatus SecTrustSetAnchorCertificates(SecTrustRef trust, CFArrayRef anchorCertificates)
    API_AVAILABLE(macos(10.3));
OSStatus SecTrustSetAnchorCertificatesOnly(SecTrustRef trust, Boolean anchorCertificatesOnly)
    API_AVAILABLE(macos(10.6));
CF_ASSUME_NONNULL_END
SHIM_EXTERN_C_END
#endif
