/* Shim (declarations only): the one CoreVideo constant used. */
#ifndef VELASTRO_SHIM_COREVIDEO_H
#define VELASTRO_SHIM_COREVIDEO_H
#include "../shim_base.h"
enum { kCVPixelFormatType_32BGRA = 0x42475241 /* 'BGRA' */ };
#endif
