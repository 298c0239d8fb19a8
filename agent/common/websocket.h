#pragma once
// A blocking WebSocket client connection over TLS, for the connection thread
// (reads) and any thread (writes). A private I/O thread runs the protocol;
// the calls below post to it and wait. No exception crosses this header.
//
// Contract (implemented in websocket.cpp):
// - open(): name lookup, TCP (through the proxy tunnel when one is chosen),
//   TLS with SNI and host-name verification against the system trust store,
//   then the upgrade with no subprotocol, no extension and no extra header;
//   all within one limit.
// - read(): the next whole message; fails when neither a complete message nor
//   a ping arrived within the silence limit (pongs do not count). Incoming
//   messages above 1,048,576 bytes fail the connection with close status 1009.
// - write(): one data message in frames of at most 4,096 payload bytes within
//   the given limit; after a failed write every later write fails at once.
// - close(): closes the socket without a close frame.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "app.h"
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

class websocket : public messageWriter {
 public:
  // `url` is the full address, e.g. wss://host:8443/ws/agent.
  static wsOpenResult open(const std::string& url, const proxyChoice& proxy,
                           std::chrono::steady_clock::duration limit);

  ~websocket() override;
  // Sets the silence limit; the deadline is renewed by every complete message
  // and every ping.
  virtual void setSilenceLimit(std::chrono::steady_clock::duration limit) = 0;
  virtual wsReadResult read() = 0;
  virtual void close() = 0;
};

}  // namespace velastro
