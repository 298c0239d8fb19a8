/* Shim (declarations only): the IOKit object types and the notification
 * port, as IOKitLib.h declares them. Mach port names are 32-bit unsigned. */
#ifndef VELASTRO_SHIM_IOKITLIB_H
#define VELASTRO_SHIM_IOKITLIB_H
#include "../CoreFoundation/CoreFoundation.h"

SHIM_EXTERN_C_BEGIN
CF_ASSUME_NONNULL_BEGIN

typedef unsigned int mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_service_t;
typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef struct IONotificationPort *IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void *_Nullable refcon, io_service_t service,
    uint32_t messageType, void *_Nullable messageArgument);

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify)
    API_AVAILABLE(macos(10.0));

CF_ASSUME_NONNULL_END
SHIM_EXTERN_C_END
#endif
