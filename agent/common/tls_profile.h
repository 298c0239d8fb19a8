#pragma once
// The agent's TLS client profile. The agent only ever talks to our relay, so
// it insists on what a current server offers instead of taking the library's
// defaults: TLS 1.2 or later; in TLS 1.2 only ECDHE key exchange with AES-GCM
// or ChaCha20-Poly1305; TLS 1.3 with its own suites as they are; no
// renegotiation. SNI and the host-name check are set per connection
// (websocket.cpp).
//
// Called on the connection's I/O thread while it prepares a client context.

#include <openssl/ssl.h>

#include <string>
#include <system_error>

namespace velastro {

// Applies the profile to a client context; false when the library refuses a
// setting (the context must then not be used).
bool useClientProfile(SSL_CTX* ctx);

// What a failed handshake on `ssl` means, in words: no protocol version or
// no suite in common with the relay, its certificate not accepted (and
// why), or the library's own text.
std::string handshakeFailure(SSL* ssl, const std::error_code& ec);

}  // namespace velastro
