#pragma once
// The relay's base address, fixed at build time (VELASTRO_SERVER_URL).

#include <string_view>

namespace velastro {
extern const std::string_view serverURL;
}
