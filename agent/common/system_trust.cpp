#include "common/system_trust.h"

#include <dirent.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velastro {
namespace {

// OpenSSL finds a CA in a directory by the hash of its subject, in files
// named HHHHHHHH.N.
bool hashedName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < 8 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                          : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool holdsHashedEntry(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (hashedName(e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The directories OpenSSL's default lookup searches: SSL_CERT_DIR when set
// (a list separated by ':'), else its built-in one.
bool anyDirectoryAnchor() {
  const char* fromEnv = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs = fromEnv ? fromEnv : X509_get_default_cert_dir();
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start && holdsHashedEntry(dirs.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool useSystemTrust(SSL_CTX* ctx) {
  // It answers 1 even when it found nothing at all. What the file held is in
  // the store now; the directory is searched by name during each check, so
  // one hashed entry there is taken as an anchor.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0) return true;
  return anyDirectoryAnchor();
}

}  // namespace velastro
