#pragma once
// The trust store that the relay's certificate is verified against: the
// system's own. On Linux OpenSSL's default verify paths (SSL_CERT_FILE and
// SSL_CERT_DIR honoured); on macOS Security.framework's trust evaluation,
// which reads the expected host name back from the SSL handle's verify
// parameters (set there with SSL_set1_host before the handshake).
//
// Called on the connection's I/O thread while it prepares a client context,
// before any SSL handle is made from it. The context stays the caller's.
// Returns false when no trust store could be installed.

#include <openssl/ssl.h>

namespace velastro {
bool useSystemTrust(SSL_CTX* ctx);
}
