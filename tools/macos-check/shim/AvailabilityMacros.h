/* Shim: the GoogleTest headers include the SDK's AvailabilityMacros.h on
 * Apple platforms and use nothing of it; empty. */
#ifndef VELASTRO_SHIM_AVAILABILITYMACROS_H
#define VELASTRO_SHIM_AVAILABILITYMACROS_H
#endif
