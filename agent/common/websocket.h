#pragma once
// A blocking WebSocket client connection over TLS, for the connection thread
// (reads) and any thread (writes). A private I/O thread runs the protocol on
// one strand; the calls below post to it and wait for the result. No
// exception crosses this header.
//
// - open(): name lookup, TCP (through the proxy tunnel when one is chosen),
//   TLS with SNI and host-name verification against the system trust store
//   (profile in tls_profile.h; a failed handshake is also one line on
//   standard error naming the reason), then the upgrade with no subprotocol,
//   no extension and no extra header; all within one limit. An opening that
//   passed its limit is over: a name lookup still running (the system's
//   cannot be stopped) is left to finish on its own thread, and nothing
//   follows from its answer.
// - read(): the next whole message. Fails when neither a complete message nor
//   a ping arrived within the silence limit (pongs do not count), and when a
//   message takes longer than the time left. Pings are answered inside the
//   read; a pong that is not out within 5 seconds (it waits for the frame a
//   data write has in progress) fails the connection. An incoming message
//   above 1,048,576 bytes fails the connection with close status 1009, a
//   framing fault with 1002, a close frame from the server with the same
//   status echoed; the read then fails. Each such close frame gets one second,
//   whatever writes are in progress, and the teardown after it another; when
//   either passes the socket is closed without more.
// - write(): one data message in frames of at most 4,096 payload bytes within
//   the given limit. A write that passes its limit fails the connection.
// - close(): closes the socket without a close frame.
// The first failure of the connection is kept: every later read and write
// fails at once with that error and its text.
//
// Threads: read() from one thread at a time (the connection thread); write()
// from any thread, one at a time (callers serialise with the app's wmu; a
// second concurrent write fails at once); close() and setSilenceLimit() from
// any thread. The caller owns the connection through the shared pointer;
// destroying it closes the socket and joins the I/O thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "app.h"
#include "client_identity.h"
#include "proxy.h"

namespace velastro {

struct wsMessage {
  int type = 0;  // 1 text, 2 binary
  std::string data;
};

class websocket;

struct wsOpenResult {
  std::shared_ptr<websocket> conn;  // set on success
  std::error_code ec;
  std::string what;                 // human-readable cause, never credentials
};

struct wsReadResult {
  wsMessage message;
  std::error_code ec;
  std::string what;
};

class websocket final : public messageWriter {
 public:
  using duration = std::chrono::steady_clock::duration;

  // `url` is the full address, e.g. wss://host:8443/ws/agent (wss only; the
  // port defaults to 443). `proxy` comes from chooseProxy; an unsupported one
  // fails at once. Errors: std::errc::timed_out when `limit` passed (open()
  // returns then; only a step that holds the I/O thread itself, as the
  // system's certificate evaluation may, makes it up to a second later),
  // std::errc::invalid_argument for an unusable address, otherwise the
  // failing step's own error. A connection it returns is open: its opening
  // limit has no more say. `identity`, when given, is presented to a server
  // that asks for a client certificate.
  static wsOpenResult open(const std::string& url, const proxyChoice& proxy, duration limit,
                           const clientIdentity* identity = nullptr);

  ~websocket() override;
  websocket(const websocket&) = delete;
  websocket& operator=(const websocket&) = delete;

  // Sets the silence limit (70 seconds until called) and restarts it from
  // now. Complete messages and pings renew it.
  void setSilenceLimit(duration limit);

  // Blocks until the next whole message or the connection's failure
  // (std::errc::timed_out when the silence limit passed).
  wsReadResult read();

  // Sends one whole message, type 1 text or 2 binary, within `limit`
  // (std::errc::timed_out after it, which also fails the connection).
  std::error_code write(int type, std::span<const std::uint8_t> data, duration limit) override;

  // Closes the socket at once, without a close frame; a read or write in
  // progress fails. Safe to call more than once.
  void close();

  struct impl;

 private:
  explicit websocket(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// Prepares a client context as open() does and, when it cannot be used (no
// trust store, which never happens on macOS), says why on standard error and
// returns false. Start-up calls it once; open() says the same on each attempt.
bool checkTlsSetUp();

// Tests only: every later name lookup asks `lookup` instead of the system.
// It gets the host and gives its addresses as text ("127.0.0.1"), none for a
// name not found; it runs where the system's lookup would, on a thread of its
// own, and may take as long as it likes. An empty one restores the system's.
using nameLookupForTests = std::function<std::vector<std::string>(const std::string& host)>;
void setNameLookupForTests(nameLookupForTests lookup);

}  // namespace velastro
