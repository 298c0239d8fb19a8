#pragma once
// A TLS server on 127.0.0.1 that a test drives byte by byte: it reads the
// upgrade request, answers it, writes WebSocket frames of any shape (faulty
// ones included) and reads the client's frames back, so the client's framing
// and close replies can be checked on the wire.
//
// One test thread uses a server and its peers; every call waits at most the
// limit it is given. Each object owns its socket and closes it when destroyed.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velastro::testing {

using rawDuration = std::chrono::steady_clock::duration;

struct wsFrame {
  bool fin = false;
  int rsv = 0;      // the three reserved bits, RSV1 highest
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

struct httpRequest {
  std::string requestLine;                                  // e.g. "GET /ws/agent HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased, in order
  const std::string* field(std::string_view lowerName) const;
};

std::optional<httpRequest> parseRequest(std::string_view head);

// A frame as a server would write it: `first` is the first header byte (FIN,
// RSV bits and opcode); with `mask` the payload is masked (which no server may
// do).
std::string serverFrame(std::uint8_t first, std::string_view payload, bool mask = false);

// A close frame payload: the status code in network order, then the reason.
std::string closePayload(std::uint16_t code, std::string_view reason = {});

class rawTlsPeer {
 public:
  struct state;
  explicit rawTlsPeer(std::unique_ptr<state> s);
  ~rawTlsPeer();
  rawTlsPeer(const rawTlsPeer&) = delete;
  rawTlsPeer& operator=(const rawTlsPeer&) = delete;

  bool handshake(rawDuration limit);                       // the TLS handshake
  std::optional<std::string> readRequest(rawDuration limit);  // the head, up to the blank line
  // Answers 101 with the accept key; `after` goes out in the same write.
  bool upgrade(const httpRequest& request, std::string_view after = {});
  bool send(std::string_view bytes);
  std::optional<wsFrame> readFrame(rawDuration limit);

  enum class ending { closed, data, timeout };
  // Waits for the client to end the connection; `data` when anything but the
  // end arrives first.
  ending waitEnd(rawDuration limit);

  // Waits until what the client sent and this peer has not read stays the
  // same for `still` (the client's writes are stuck); false after `limit`.
  bool waitClientStuck(rawDuration still, rawDuration limit);

  // Handshake, request and upgrade in one step; the request comes back.
  std::optional<httpRequest> accept(rawDuration limit);

 private:
  std::unique_ptr<state> s_;
};

// What a server offers in its handshakes; zero or empty keeps the library's
// default. `ciphers` are the TLS 1.2-and-earlier suites; old versions need
// security level 0 in OpenSSL 3.
struct tlsOffer {
  int minVersion = 0;  // TLS1_1_VERSION, ...
  int maxVersion = 0;
  std::string ciphers;
  int securityLevel = -1;
};

// Applies `offer` to a context (a server's, or a test client's that should
// accept exactly that); false when the library refuses part of it.
bool applyOffer(SSL_CTX* ctx, const tlsOffer& offer);

class rawTlsServer {
 public:
  // Listens on 127.0.0.1 at a free port, serving `cert` with `key` and
  // offering `offer`; none when any of it cannot be set up.
  static std::unique_ptr<rawTlsServer> listen(const std::filesystem::path& cert,
                                              const std::filesystem::path& key,
                                              const tlsOffer& offer = {});
  ~rawTlsServer();
  rawTlsServer(const rawTlsServer&) = delete;
  rawTlsServer& operator=(const rawTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The next TCP connection, or none within `limit`.
  std::unique_ptr<rawTlsPeer> acceptTcp(rawDuration limit);

 private:
  rawTlsServer() = default;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace velastro::testing
