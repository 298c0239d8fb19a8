#include "common/tls_profile.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

namespace velastro {
namespace {

// TLS 1.2 suites: ephemeral elliptic-curve keys (forward secrecy) and
// authenticated encryption only, for ECDSA and RSA certificates alike.
constexpr const char* tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

bool useClientProfile(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_cipher_list(ctx, tls12Suites) != 1) return false;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return true;
}

std::string handshakeFailure(SSL* ssl, const std::error_code& ec) {
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_WRONG_SSL_VERSION:
        return "no protocol version in common with the relay (the agent takes TLS 1.2 or later)";
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_NO_CIPHERS_AVAILABLE:
      case SSL_R_WRONG_CIPHER_RETURNED:
        return "no cipher suite in common with the relay (the agent takes TLS 1.3, or TLS 1.2 "
               "with ECDHE and AES-GCM or ChaCha20-Poly1305)";
      case SSL_R_CERTIFICATE_VERIFY_FAILED: {
        const long result = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
        if (result == X509_V_OK) return "the relay's certificate was not accepted";
        return std::string("the relay's certificate was not accepted: ") +
               X509_verify_cert_error_string(result);
      }
      default:
        break;
    }
  }
  return ec.message();
}

}  // namespace velastro
