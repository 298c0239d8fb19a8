#pragma once
// Throw-away TLS material for tests: a CA of its own and server certificates
// made with the `openssl` command in a fresh temporary directory. Trust the
// CA (trustTestCA) before the first connection.
//
// Called from the test thread. The returned record owns its directory and
// removes it when destroyed; it can be moved, not copied.

#include <filesystem>
#include <optional>
#include <string>

namespace velastro::testing {

struct testCerts {
  std::filesystem::path dir;          // the temporary directory holding all files
  std::filesystem::path ca;           // the CA certificate (PEM)
  std::filesystem::path cert;         // server certificate for localhost, 127.0.0.1 and ::1,
  std::filesystem::path key;          //   signed by the CA, and its key
  std::filesystem::path otherCert;    // signed by the CA, but only for other.invalid
  std::filesystem::path otherKey;     //   (a wrong host name for localhost)
  std::filesystem::path strangerCert; // self-signed for localhost, not trusted by the CA
  std::filesystem::path strangerKey;

  testCerts() = default;
  testCerts(testCerts&& other) noexcept;
  testCerts& operator=(testCerts&& other) noexcept;
  testCerts(const testCerts&) = delete;
  testCerts& operator=(const testCerts&) = delete;
  ~testCerts();
};

// Makes the CA and the certificates; none when `openssl` is missing or fails.
// The text of a failure goes to `why` when given.
std::optional<testCerts> makeTestCerts(std::string* why = nullptr);

// Makes the system trust check (useSystemTrust) of this process trust the
// CA: on Linux SSL_CERT_FILE names it, so that the default verify paths
// trust it (and nothing else); on macOS it is an extra anchor beside the
// system's (addTrustAnchor). Call before any thread that reads the
// environment starts. False when the CA could not be added.
bool trustTestCA(const testCerts& certs);

#ifdef __APPLE__
// Defined only in the tests' build of native/trust.mm: every later trust
// evaluation also accepts the CA certificate in the PEM file `pemFile`.
// False when it cannot be read.
bool addTrustAnchor(const char* pemFile);
#endif

}  // namespace velastro::testing
