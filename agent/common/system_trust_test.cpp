// The system trust check (useSystemTrust) as the connection uses it: a TLS
// client whose context it prepared meets a server over an in-memory pair of
// BIOs, no socket. On macOS this tests native/trust.mm (Security.framework,
// with the tests' CA as an extra anchor); elsewhere the default verify paths
// with SSL_CERT_FILE naming the CA, which keeps the table itself proven where
// no Mac runs it.

#include "common/system_trust.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/testing/test_tls.h"

namespace velastro {
namespace {

namespace fs = std::filesystem;

struct ctxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct sslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using ctxPtr = std::unique_ptr<SSL_CTX, ctxFree>;
using sslPtr = std::unique_ptr<SSL, sslFree>;

// True when a handshake succeeds if the pending calls only need the peer.
bool wantsPeer(SSL* ssl, int rc) {
  const int err = SSL_get_error(ssl, rc);
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

// Whether a client prepared by useSystemTrust, expecting `host` (a name or
// an IP literal, set as the connection sets it), completes a handshake with
// a server presenting `cert`. Empty when the set-up itself failed.
std::optional<bool> handshakeAccepts(const fs::path& cert, const fs::path& key,
                                     const std::string& host) {
  ctxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  ctxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  if (!clientCtx || !serverCtx) return std::nullopt;
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);  // as the connection does
  if (!useSystemTrust(clientCtx.get())) return std::nullopt;
  if (SSL_CTX_use_certificate_chain_file(serverCtx.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(serverCtx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::nullopt;
  }
  sslPtr client(SSL_new(clientCtx.get()));
  sslPtr server(SSL_new(serverCtx.get()));
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (!client || !server || BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) {
    return std::nullopt;
  }
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  if (SSL_set1_host(client.get(), host.c_str()) != 1) return std::nullopt;
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  // A TLS 1.3 handshake takes two round trips; a few more turns are slack.
  for (int turn = 0; turn < 10; ++turn) {
    const int c = SSL_do_handshake(client.get());
    if (c == 1) return SSL_get_verify_result(client.get()) == X509_V_OK;
    if (!wantsPeer(client.get(), c)) {
      ERR_clear_error();
      return false;
    }
    const int s = SSL_do_handshake(server.get());
    if (s != 1 && !wantsPeer(server.get(), s)) {
      ERR_clear_error();
      return false;
    }
  }
  return std::nullopt;
}

class systemTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    certs = testing::makeTestCerts(&why);
    ASSERT_TRUE(certs) << why;
    ASSERT_TRUE(testing::trustTestCA(*certs));
  }
  static void TearDownTestSuite() { certs.reset(); }
  static inline std::optional<testing::testCerts> certs;
};

TEST_F(systemTrustTest, acceptsOnlyATrustedChainForTheExpectedHost) {
  ASSERT_TRUE(certs);
  struct Case {
    const char* name;
    fs::path cert;
    fs::path key;
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"trusted chain", certs->cert, certs->key, "localhost", true},
      {"unknown CA", certs->strangerCert, certs->strangerKey, "localhost", false},
      {"wrong host name", certs->otherCert, certs->otherKey, "localhost", false},
      {"IPv4 literal", certs->cert, certs->key, "127.0.0.1", true},
      {"IPv6 literal", certs->cert, certs->key, "::1", true},
      {"IP literal not in the certificate", certs->otherCert, certs->otherKey, "127.0.0.1",
       false},
      {"IP literal of another machine", certs->cert, certs->key, "192.0.2.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto accepted = handshakeAccepts(c.cert, c.key, c.host);
    ASSERT_TRUE(accepted.has_value()) << "the handshake could not be set up";
    EXPECT_EQ(*accepted, c.accepted);
  }
}

}  // namespace
}  // namespace velastro
