/* Shim: the platform macros of the SDK's TargetConditionals.h that the
 * GoogleTest headers test, for the syntax check of the Mac's tests. */
#ifndef VELASTRO_SHIM_TARGETCONDITIONALS_H
#define VELASTRO_SHIM_TARGETCONDITIONALS_H
#define TARGET_OS_MAC 1
#define TARGET_OS_OSX 1
#define TARGET_OS_IPHONE 0
#define TARGET_OS_IOS 0
#define TARGET_OS_SIMULATOR 0
#endif
