#pragma once
// The trust store that the relay's certificate is verified against: the
// system's own. On Linux OpenSSL's default verify paths (SSL_CERT_FILE and
// SSL_CERT_DIR honoured); on macOS Security.framework's trust evaluation,
// which reads the expected host name back from the SSL handle's verify
// parameters (set there with SSL_set1_host before the handshake).
//
// Called while a client context is prepared, before any SSL handle is made
// from it. The context stays the caller's. Returns false when no trust store
// could be installed: off macOS, when no trust anchor can be loaded (no
// certificate file, no directory, nothing where SSL_CERT_FILE and
// SSL_CERT_DIR point).

#include <openssl/ssl.h>

namespace velastro {

bool useSystemTrust(SSL_CTX* ctx);

// What the agent says, at start-up and at each connection it cannot make,
// when useSystemTrust fails.
inline constexpr const char* noTrustStore =
    "no trust store: no trust anchors could be loaded from the system's certificate file or "
    "directory (SSL_CERT_FILE, SSL_CERT_DIR), so the relay's certificate cannot be checked";

}  // namespace velastro
