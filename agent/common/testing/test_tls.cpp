#include "common/testing/test_tls.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace velastro::testing {
namespace {

namespace fs = std::filesystem;

// Runs `openssl` with the given arguments, no shell, output discarded.
bool runOpenssl(std::initializer_list<std::string> args, std::string* why) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args);
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (why) *why = "cannot start openssl: " + std::generic_category().message(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (why) *why = "openssl " + argv[1] + " failed";
    return false;
  }
  return true;
}

bool writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
  return static_cast<bool>(out);
}

std::optional<fs::path> makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velastro-tls-XXXXXX";
  if (!mkdtemp(pattern.data())) return std::nullopt;
  return fs::path(pattern);
}

const std::string ecKey = "ec";
const std::string curve = "ec_paramgen_curve:prime256v1";

bool makeCA(const testCerts& c, std::string* why) {
  return runOpenssl({"req", "-x509", "-new", "-newkey", ecKey, "-pkeyopt", curve, "-nodes",
                     "-keyout", (c.dir / "ca.key").string(), "-out", c.ca.string(), "-days", "3",
                     "-subj", "/CN=Velastro Test CA", "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"},
                    why);
}

// A leaf certificate for `names` (a subjectAltName list) signed by the CA.
bool makeSigned(const testCerts& c, const std::string& stem, const std::string& names,
                const fs::path& cert, const fs::path& key, std::string* why) {
  const fs::path csr = c.dir / (stem + ".csr");
  const fs::path ext = c.dir / (stem + ".ext");
  if (!writeText(ext, "subjectAltName=" + names +
                          "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature"
                          "\nextendedKeyUsage=serverAuth\n")) {
    if (why) *why = "cannot write " + ext.string();
    return false;
  }
  return runOpenssl({"req", "-new", "-newkey", ecKey, "-pkeyopt", curve, "-nodes", "-keyout",
                     key.string(), "-out", csr.string(), "-subj", "/CN=" + stem},
                    why) &&
         runOpenssl({"x509", "-req", "-in", csr.string(), "-CA", c.ca.string(), "-CAkey",
                     (c.dir / "ca.key").string(), "-CAcreateserial", "-days", "3", "-out",
                     cert.string(), "-extfile", ext.string()},
                    why);
}

bool makeSelfSigned(const testCerts& c, std::string* why) {
  return runOpenssl({"req", "-x509", "-new", "-newkey", ecKey, "-pkeyopt", curve, "-nodes",
                     "-keyout", c.strangerKey.string(), "-out", c.strangerCert.string(), "-days",
                     "3", "-subj", "/CN=localhost", "-addext",
                     "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"},
                    why);
}

}  // namespace

testCerts::testCerts(testCerts&& other) noexcept { *this = std::move(other); }

testCerts& testCerts::operator=(testCerts&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
    dir = std::exchange(other.dir, {});
    ca = std::move(other.ca);
    cert = std::move(other.cert);
    key = std::move(other.key);
    otherCert = std::move(other.otherCert);
    otherKey = std::move(other.otherKey);
    strangerCert = std::move(other.strangerCert);
    strangerKey = std::move(other.strangerKey);
  }
  return *this;
}

testCerts::~testCerts() {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

std::optional<testCerts> makeTestCerts(std::string* why) {
  auto dir = makeTempDir();
  if (!dir) {
    if (why) *why = "cannot make a temporary directory";
    return std::nullopt;
  }
  testCerts c;
  c.dir = *dir;
  c.ca = c.dir / "ca.pem";
  c.cert = c.dir / "server.pem";
  c.key = c.dir / "server.key";
  c.otherCert = c.dir / "other.pem";
  c.otherKey = c.dir / "other.key";
  c.strangerCert = c.dir / "stranger.pem";
  c.strangerKey = c.dir / "stranger.key";
  if (!makeCA(c, why) ||
      !makeSigned(c, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", c.cert, c.key, why) ||
      !makeSigned(c, "other.invalid", "DNS:other.invalid", c.otherCert, c.otherKey, why) ||
      !makeSelfSigned(c, why)) {
    return std::nullopt;
  }
  return c;
}

bool trustTestCA(const testCerts& certs) {
#ifdef __APPLE__
  return addTrustAnchor(certs.ca.c_str());
#else
  return setenv("SSL_CERT_FILE", certs.ca.c_str(), 1) == 0;
#endif
}

}  // namespace velastro::testing
