/*
 * Plays the server side of a TLS WebSocket connection over non-blocking sockets, with every wait
 * turned into a poll against a deadline. A server object hands out peers; a peer goes through
 * handshake, request and upgrade, in that order, before frames are exchanged. Decrypted bytes
 * collect in one pending buffer, and the request and frame readers remove from it only what they
 * have fully parsed. Bytes that arrive early, such as a frame sent right behind the request,
 * therefore stay there for the next reader.
 */
#include "common/testing/raw_tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <thread>

namespace velastro::testing {
namespace {

using clock = std::chrono::steady_clock;

// Rounded up, so that a wait never ends before its deadline and a timeout
// is never taken for the peer's end.
int msLeft(clock::time_point deadline) {
  // A passed deadline gives 0, so poll still checks the socket once without blocking. Waits over
  // 60 seconds are cut to 60'000 ms, and waitFd loops to cover the rest.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// True means poll reported something, which includes an error or hang-up on the socket; the
// caller's next socket or TLS call then finds out which. A poll that returns 0 before the
// deadline, or is interrupted by a signal, simply starts again with the time that is left.
bool waitFd(int fd, short events, clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0 && clock::now() >= deadline) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Computes the Sec-WebSocket-Accept value: SHA-1 over the client's key text, taken as sent and not
// base64-decoded, plus the protocol's fixed suffix, then base64. The 20 digest bytes become 28
// characters; EVP_EncodeBlock also writes a terminating NUL, which n does not count.
std::string acceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLen = 0;
  EVP_Digest(in.data(), in.size(), md.data(), &mdLen, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> out{};
  const int n = EVP_EncodeBlock(out.data(), md.data(), static_cast<int>(mdLen));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

}  // namespace

// Owns the socket and the TLS object. SSL_set_fd leaves closing the descriptor to its owner, so
// the destructor frees the TLS object and then closes the socket itself.
struct rawTlsPeer::state {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;  // read but not yet consumed

  ~state() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Waits for the socket as OpenSSL asks; false on a hard error or timeout.
  bool retry(int rc, clock::time_point deadline) {
    switch (SSL_get_error(ssl, rc)) {
      case SSL_ERROR_WANT_READ: return waitFd(fd, POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE: return waitFd(fd, POLLOUT, deadline);
      default: return false;
    }
  }

  enum class got { data, closed, timeout };

  // Appends one successful SSL_read, at most 16384 bytes, to pending. SSL_read may ask for
  // writability as well as readability, so both go through retry. When retry fails, the clock
  // decides between timeout and closed, which relies on waitFd not giving up early.
  got readMore(clock::time_point deadline) {
    std::array<char, 16384> chunk{};
    for (;;) {
      const int n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
      if (n > 0) {
        pending.append(chunk.data(), static_cast<std::size_t>(n));
        return got::data;
      }
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!retry(n, deadline)) return clock::now() >= deadline ? got::timeout : got::closed;
        continue;
      }
      return got::closed;  // close_notify, EOF, reset or a TLS failure
    }
  }

  // Makes pending hold at least n bytes without consuming any. On failure the bytes read so far
  // stay in pending, so a later call can carry on from them.
  bool fill(std::size_t n, clock::time_point deadline) {
    while (pending.size() < n) {
      if (readMore(deadline) != got::data) return false;
    }
    return true;
  }

  // Removes and returns the first n bytes, or fewer when pending is shorter; callers make sure
  // beforehand that enough is there.
  std::string take(std::size_t n) {
    std::string out = pending.substr(0, n);
    pending.erase(0, n);
    return out;
  }
};

// Compares exactly, so the name must be passed in lower case, as parseRequest stores it. With
// repeated fields the first one wins. The pointer refers into this request and lives no longer
// than it does.
const std::string* httpRequest::field(std::string_view lowerName) const {
  for (const auto& [name, value] : fields) {
    if (name == lowerName) return &value;
  }
  return nullptr;
}

// Splits the head into the request line and its fields, stopping at the blank line or the end of
// the text. "Host: localhost:80" becomes "host" and "localhost:80", because only the first colon
// separates. A missing first line ending or a field line without a colon rejects the whole
// request.
std::optional<httpRequest> parseRequest(std::string_view head) {
  httpRequest r;
  std::size_t pos = head.find("\r\n");
  if (pos == std::string_view::npos) return std::nullopt;
  r.requestLine = std::string(head.substr(0, pos));
  head.remove_prefix(pos + 2);
  while (!head.empty()) {
    pos = head.find("\r\n");
    const std::string_view line = head.substr(0, pos);
    head.remove_prefix(pos == std::string_view::npos ? head.size() : pos + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    r.fields.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return r;
}

// The length takes the shortest of the three WebSocket forms. 125 fits in the second byte; 300 is
// written as 126, 0x01, 0x2C; 65536 as 127 and eight bytes, highest first. The first byte goes out
// unchecked, which lets a test build invalid frames.
std::string serverFrame(std::uint8_t first, std::string_view payload, bool mask) {
  std::string out;
  out.push_back(static_cast<char>(first));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  // A fixed key keeps the masked output the same on every run; payload byte i is XORed with key
  // byte i % 4.
  const std::array<char, 4> key{'\x12', '\x34', '\x56', '\x78'};
  if (mask) out.append(key.data(), key.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return out;
}

// Code 1000 becomes 0x03 0xE8. Without a reason the payload is just these two bytes.
std::string closePayload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

rawTlsPeer::rawTlsPeer(std::unique_ptr<state> s) : s_(std::move(s)) {}
rawTlsPeer::~rawTlsPeer() = default;

// On a non-blocking socket SSL_accept stops whenever it needs the network, so it is called again
// after each wait until it reports 1 or the shared deadline passes.
bool rawTlsPeer::handshake(rawDuration limit) {
  const auto deadline = clock::now() + limit;
  for (;;) {
    const int rc = SSL_accept(s_->ssl);
    if (rc == 1) return true;
    if (!s_->retry(rc, deadline)) return false;
  }
}

// Looks in pending before reading, since the head may already be there. Only the head and its
// blank line are taken; anything behind them is left for readFrame. On a timeout the partial head
// also stays.
std::optional<std::string> rawTlsPeer::readRequest(rawDuration limit) {
  const auto deadline = clock::now() + limit;
  for (;;) {
    const std::size_t end = s_->pending.find("\r\n\r\n");
    if (end != std::string::npos) return s_->take(end + 4);
    if (s_->readMore(deadline) != state::got::data) return std::nullopt;
  }
}

// Returns false without sending anything when the request carries no WebSocket key. `after` joins
// the response in a single send, so a test can have frames arrive together with the 101.
bool rawTlsPeer::upgrade(const httpRequest& request, std::string_view after) {
  const std::string* key = request.field("sec-websocket-key");
  if (!key) return false;
  return send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
              acceptKey(*key) + "\r\n\r\n" + std::string(after));
}

// Uses its own limit of 10 seconds for the whole call. After a wait, OpenSSL expects the same data
// and length again; this holds because `bytes` moves on only after a successful write. Empty input
// succeeds without a write.
bool rawTlsPeer::send(std::string_view bytes) {
  const auto deadline = clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16));
    const int n = SSL_write(s_->ssl, bytes.data(), chunk);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (!s_->retry(n, deadline)) return false;
  }
  return true;
}

// Nothing is consumed until the entire frame is in pending. A timeout halfway therefore loses no
// bytes, and the next call parses the same frame from its first byte.
std::optional<wsFrame> rawTlsPeer::readFrame(rawDuration limit) {
  const auto deadline = clock::now() + limit;
  if (!s_->fill(2, deadline)) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(s_->pending[0]);
  const auto b1 = static_cast<std::uint8_t>(s_->pending[1]);
  wsFrame f;
  f.fin = (b0 & 0x80) != 0;
  f.rsv = (b0 >> 4) & 0x7;
  f.opcode = b0 & 0x0F;
  f.masked = (b1 & 0x80) != 0;
  std::size_t header = 2;
  std::uint64_t len = b1 & 0x7F;
  // Length values 126 and 127 announce that the real length follows in 2 or 8 bytes, highest
  // first. Second-byte length 126 followed by 0x01 0x2C gives 1 * 256 + 44 = 300.
  const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (!s_->fill(header + extra, deadline)) return std::nullopt;
  if (extra) {
    len = 0;
    for (std::size_t i = 0; i < extra; ++i) {
      len = (len << 8) | static_cast<std::uint8_t>(s_->pending[header + i]);
    }
    header += extra;
  }
  const std::size_t maskLen = f.masked ? 4 : 0;
  if (!s_->fill(header + maskLen + len, deadline)) return std::nullopt;
  // The key is copied before take removes the header from pending. It is empty for an unmasked
  // frame, and then the XOR loop below is skipped.
  const std::string key = s_->pending.substr(header, maskLen);
  s_->take(header + maskLen);
  f.payload = s_->take(static_cast<std::size_t>(len));
  if (f.masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
  }
  return f;
}

// Bytes already buffered count as data, even though the client may have closed after sending them.
// Data that arrives here stays in pending, so a following readFrame can still see it.
rawTlsPeer::ending rawTlsPeer::waitEnd(rawDuration limit) {
  const auto deadline = clock::now() + limit;
  if (!s_->pending.empty()) return ending::data;
  switch (s_->readMore(deadline)) {
    case state::got::data: return ending::data;
    case state::got::closed: return ending::closed;
    case state::got::timeout: return ending::timeout;
  }
  return ending::timeout;
}

// FIONREAD reports what waits in the kernel's receive buffer without reading it, so the client's
// flow control stays undisturbed. The count is sampled every 20 ms and any change restarts the
// `still` period. A count of 0 never qualifies, because an idle client is not a stuck one.
bool rawTlsPeer::waitClientStuck(rawDuration still, rawDuration limit) {
  const auto deadline = clock::now() + limit;
  int last = -1;
  auto since = clock::now();
  while (clock::now() < deadline) {
    int unread = 0;
    if (ioctl(s_->fd, FIONREAD, &unread) != 0) return false;
    if (unread != last) {
      last = unread;
      since = clock::now();
    } else if (unread > 0 && clock::now() - since >= still) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Handshake and request share one deadline: if the handshake uses 3 of 5 seconds, the request gets
// the remaining 2. The answer is sent under send's own limit.
std::optional<httpRequest> rawTlsPeer::accept(rawDuration limit) {
  const auto deadline = clock::now() + limit;
  if (!handshake(limit)) return std::nullopt;
  auto head = readRequest(deadline - clock::now());
  if (!head) return std::nullopt;
  auto request = parseRequest(*head);
  if (!request || !upgrade(*request)) return std::nullopt;
  return request;
}

bool applyOffer(SSL_CTX* ctx, const tlsOffer& offer) {
  // Level 0 is a real setting, so a negative value is what means keep the default. The checks
  // below stop at the first refusal, and settings applied before it remain on the context.
  if (offer.securityLevel >= 0) SSL_CTX_set_security_level(ctx, offer.securityLevel);
  return (!offer.minVersion || SSL_CTX_set_min_proto_version(ctx, offer.minVersion) == 1) &&
         (!offer.maxVersion || SSL_CTX_set_max_proto_version(ctx, offer.maxVersion) == 1) &&
         (offer.ciphers.empty() || SSL_CTX_set_cipher_list(ctx, offer.ciphers.c_str()) == 1);
}

std::unique_ptr<rawTlsServer> rawTlsServer::listen(const std::filesystem::path& cert,
                                                   const std::filesystem::path& key,
                                                   const tlsOffer& offer) {
  // OpenSSL writes to the socket itself; a client that already hung up must
  // fail the write, not end the test process.
  signal(SIGPIPE, SIG_IGN);
  // Owned from the start, so each early return lets the destructor release whatever has been set
  // up by then.
  std::unique_ptr<rawTlsServer> s(new rawTlsServer);
  s->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!s->ctx_ ||
      SSL_CTX_use_certificate_chain_file(s->ctx_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s->ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return nullptr;
  }
  if (!applyOffer(s->ctx_, offer)) return nullptr;
  s->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s->fd_ < 0) return nullptr;
  const int one = 1;
  setsockopt(s->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which makes the kernel choose a free one at bind; getsockname then reads it
  // back for port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->fd_, 16) != 0 ||
      getsockname(s->fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return nullptr;
  }
  s->port_ = ntohs(addr.sin_port);
  // A pending connection can vanish between poll and accept; on a blocking socket accept would
  // then hang past its limit.
  setNonBlocking(s->fd_);
  return s;
}

rawTlsServer::~rawTlsServer() {
  if (fd_ >= 0) ::close(fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Tries accept first and polls only when nothing is queued. The returned peer has a TCP connection
// but no TLS session yet; handshake or accept comes next. SSL_new takes its own reference to the
// context, so a peer can outlive the server.
std::unique_ptr<rawTlsPeer> rawTlsServer::acceptTcp(rawDuration limit) {
  const auto deadline = clock::now() + limit;
  for (;;) {
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0) {
      setNonBlocking(fd);
      const int one = 1;
      // Sends small frames at once instead of holding them back until earlier data is
      // acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto st = std::make_unique<rawTlsPeer::state>();
      // The state owns the socket before the TLS setup, so a failure there still closes it.
      st->fd = fd;
      st->ssl = SSL_new(ctx_);
      if (!st->ssl || SSL_set_fd(st->ssl, fd) != 1) return nullptr;
      return std::make_unique<rawTlsPeer>(std::move(st));
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return nullptr;
    if (!waitFd(fd_, POLLIN, deadline)) return nullptr;
  }
}

}  // namespace velastro::testing
