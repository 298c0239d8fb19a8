#pragma once
// The agent's own key: an EC P-256 key pair made once and kept beside the ID
// file, and a self-signed certificate for it that the connection presents
// whenever a server asks for a client certificate. A relay binds the ID it
// issues to this key, so that nobody else can take that ID over; what the
// agent sends over the WebSocket does not change.
//
// loadIdentity runs once per process on the connection thread; the record
// is then only read, by each connection while it prepares its TLS handle.
// OpenSSL counts references to the key and certificate, so
// connections may share them.

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>

namespace velastro {

struct clientIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;  // self-signed for `key`, made afresh at each load
  explicit operator bool() const { return key && cert; }
};

// The key file: "key.pem" in the ID file's directory.
std::filesystem::path identityFile(const std::filesystem::path& idFile);

// The key kept in `file`, or a new one stored there (mode 0600, replaced
// whole) when the file is missing, unreadable or holds no P-256 key; the
// relay then issues a new ID. A key that cannot be stored is still used for
// this process. Empty only when OpenSSL cannot make a key at all.
clientIdentity loadIdentity(const std::filesystem::path& file);

// Makes the connection `ssl` (before its handshake) present the identity to
// a server that asks for a client certificate; a server that asks for none
// sees no difference. Returns false when OpenSSL refuses it, leaving the
// connection without one.
bool presentIdentity(SSL* ssl, const clientIdentity& identity);

}  // namespace velastro
