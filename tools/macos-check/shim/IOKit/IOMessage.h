/* Shim (declarations only): the system power messages, as IOMessage.h gives
 * them (iokit_common_msg(n) is 0xE0000000 | n). */
#ifndef VELASTRO_SHIM_IOMESSAGE_H
#define VELASTRO_SHIM_IOMESSAGE_H
#include "IOKitLib.h"

#define kIOMessageCanSystemSleep 0xE0000270u
#define kIOMessageSystemWillSleep 0xE0000280u
#define kIOMessageSystemWillNotSleep 0xE0000290u
#define kIOMessageSystemHasPoweredOn 0xE0000300u
#define kIOMessageSystemWillPowerOn 0xE0000320u
#endif
