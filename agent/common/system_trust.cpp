#include "common/system_trust.h"

namespace velastro {

bool useSystemTrust(SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

}  // namespace velastro
