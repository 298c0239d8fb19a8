// Verification of the relay's certificate chain against the macOS trust
// store. An OpenSSL built elsewhere (Homebrew's, or one bundled with the app)
// carries a build-time certificate directory that users' Macs do not have and
// that never sees their keychain or managed trust settings, so the chain the
// server presents is handed to Security.framework's trust evaluation instead.
//
// The callback replaces OpenSSL's own chain verification, host-name check
// included, so the host name goes to the SSL policy: it is read back from
// the SSL handle's verify parameters, where SSL_set1_host put it. Runs on the
// connection's I/O thread during the handshake; evaluation may block on
// revocation or intermediate fetches.
//
// Built a second time for the test executables only, with
// VELASTRO_TRUST_TEST_ANCHORS: Security.framework never reads SSL_CERT_FILE,
// so the tests hand it their throw-away CA as an extra anchor through
// addTrustAnchor. The app's build has no such list, and nothing in it reads
// anchors from the environment.

#import <CoreFoundation/CoreFoundation.h>
#import <Security/Security.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "common/system_trust.h"

#ifdef VELASTRO_TRUST_TEST_ANCHORS
#include <openssl/pem.h>

#include <mutex>

#include "common/testing/test_tls.h"
#endif

namespace velastro {
namespace {

// Owns one Create/Copy reference to a Core Foundation object.
template <typename T>
struct cfOwned {
  T ref = nullptr;
  cfOwned() = default;
  explicit cfOwned(T r) : ref(r) {}
  cfOwned(const cfOwned&) = delete;
  cfOwned& operator=(const cfOwned&) = delete;
  ~cfOwned() {
    if (ref != nullptr) CFRelease(ref);
  }
};

// The certificate as Security.framework sees it, or none when it cannot be
// encoded.
SecCertificateRef toSecCertificate(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0 || der == nullptr) return nullptr;
  cfOwned<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, der, len));
  OPENSSL_free(der);
  if (data.ref == nullptr) return nullptr;
  return SecCertificateCreateWithData(kCFAllocatorDefault, data.ref);
}

// Appends `cert` to `certs`; false when it cannot be converted.
bool append(CFMutableArrayRef certs, X509* cert) {
  cfOwned<SecCertificateRef> sec(toSecCertificate(cert));
  if (sec.ref == nullptr) return false;
  CFArrayAppendValue(certs, sec.ref);
  return true;
}

// The presented chain, leaf first. OpenSSL passes the whole chain the server
// sent as the untrusted set, leaf included; the leaf is put first on its own
// in case a server ordered its chain otherwise.
bool collectChain(X509_STORE_CTX* store, CFMutableArrayRef certs) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr || !append(certs, leaf)) return false;
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store);
  const int n = untrusted == nullptr ? 0 : sk_X509_num(untrusted);
  for (int i = 0; i < n; ++i) {
    X509* cert = sk_X509_value(untrusted, i);
    if (cert == nullptr || X509_cmp(cert, leaf) == 0) continue;
    if (!append(certs, cert)) return false;
  }
  return true;
}

// The host name (or, for an address given as an IP literal, the address)
// the connection expects; empty when none was set.
std::string expectedHost(X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (param == nullptr) return {};
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0); host != nullptr) return host;
  // SSL_set1_host stores an IP literal as an address, not as a name.
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  if (ip == nullptr) return {};
  std::string text(ip);
  OPENSSL_free(ip);
  return text;
}

#ifdef VELASTRO_TRUST_TEST_ANCHORS
// The tests' CAs, trusted besides the system's anchors. Added to from the
// test thread, read on I/O threads; kept until the process ends.
std::mutex testAnchorsLock;
CFMutableArrayRef testAnchors = nullptr;  // guarded by testAnchorsLock

bool applyTestAnchors(SecTrustRef trust) {
  cfOwned<CFArrayRef> anchors;
  {
    std::lock_guard lock(testAnchorsLock);
    if (testAnchors == nullptr) return true;
    anchors.ref = CFArrayCreateCopy(kCFAllocatorDefault, testAnchors);
  }
  if (anchors.ref == nullptr) return false;
  // Only(false): the system's anchors still count, as in the app.
  return SecTrustSetAnchorCertificates(trust, anchors.ref) == errSecSuccess &&
         SecTrustSetAnchorCertificatesOnly(trust, false) == errSecSuccess;
}
#endif

bool trusted(X509_STORE_CTX* store) {
  const std::string host = expectedHost(store);
  // Without a host name any certificate for any name would pass.
  if (host.empty()) return false;
  cfOwned<CFStringRef> hostName(CFStringCreateWithCString(kCFAllocatorDefault, host.c_str(), kCFStringEncodingUTF8));
  if (hostName.ref == nullptr) return false;
  cfOwned<CFMutableArrayRef> certs(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (certs.ref == nullptr || !collectChain(store, certs.ref)) return false;
  cfOwned<SecPolicyRef> policy(SecPolicyCreateSSL(true, hostName.ref));
  SecTrustRef trustRef = nullptr;
  if (SecTrustCreateWithCertificates(certs.ref, policy.ref, &trustRef) != errSecSuccess) return false;
  cfOwned<SecTrustRef> trust(trustRef);
  if (trust.ref == nullptr) return false;
#ifdef VELASTRO_TRUST_TEST_ANCHORS
  if (!applyTestAnchors(trust.ref)) return false;
#endif
  CFErrorRef errorRef = nullptr;
  const bool ok = SecTrustEvaluateWithError(trust.ref, &errorRef);
  cfOwned<CFErrorRef> error(errorRef);
  return ok;
}

int verifyWithSystem(X509_STORE_CTX* store, void* /*arg*/) {
  if (!trusted(store)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

bool useSystemTrust(SSL_CTX* ctx) {
  if (ctx == nullptr) return false;
  // The chain callback's answer only fails the handshake in verify-peer mode.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithSystem, nullptr);
  return true;
}

#ifdef VELASTRO_TRUST_TEST_ANCHORS
namespace testing {

bool addTrustAnchor(const char* pemFile) {
  BIO* bio = BIO_new_file(pemFile, "r");
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  cfOwned<SecCertificateRef> sec(toSecCertificate(cert));
  X509_free(cert);
  if (sec.ref == nullptr) return false;
  std::lock_guard lock(testAnchorsLock);
  if (testAnchors == nullptr) {
    testAnchors = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    if (testAnchors == nullptr) return false;
  }
  CFArrayAppendValue(testAnchors, sec.ref);
  return true;
}

}  // namespace testing
#endif

}  // namespace velastro
