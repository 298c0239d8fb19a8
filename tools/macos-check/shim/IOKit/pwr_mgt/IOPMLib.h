/* Shim (declarations only): the system power notifications of IOPMLib.h. */
#ifndef VELASTRO_SHIM_IOPMLIB_H
#define VELASTRO_SHIM_IOPMLIB_H
#include "../IOKitLib.h"

SHIM_EXTERN_C_BEGIN
CF_ASSUME_NONNULL_BEGIN

/* Returns 0 (MACH_PORT_NULL) when the registration fails. */
io_connect_t IORegisterForSystemPower(void *_Nullable refcon, IONotificationPortRef _Nullable *thePortRef,
    IOServiceInterestCallback callback, io_object_t *notifier) API_AVAILABLE(macos(10.0));
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID)
    API_AVAILABLE(macos(10.0));

CF_ASSUME_NONNULL_END
SHIM_EXTERN_C_END
#endif
