/*
 * Defines the base address once; the header's extern gives the const external linkage.
 */
#include "server_url.h"

namespace velastro {
const std::string_view serverURL = VELASTRO_SERVER_URL;
}
