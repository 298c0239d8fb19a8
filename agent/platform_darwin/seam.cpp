// The operations of the platform seam (common/platform.h) for the macOS
// unit: each forwards to the module that implements it.
#include "common/platform.h"
