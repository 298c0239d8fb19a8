#pragma once
// Test support: the scripted relay (tests/servers/scripted_relay.js) as a
// child process. The test thread sends commands and waits for events; a
// private thread reads the relay's event lines. Owns the child.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child_process.h"

namespace velastro::testing {

struct relayEvent {
  std::string ev;  // open, text, binary, pong, closed
  int conn = 0;
  std::string data;  // text and pong payload
  std::int64_t size = 0;
  std::int64_t code = 0;
  std::string path;
  std::string key;  // open with askKey: the client's public key, hex SPKI DER
  std::map<std::string, std::string> headers;
  std::chrono::steady_clock::time_point at;  // when the event line arrived
};

class scriptedRelay {
 public:
  // Starts the relay with a certificate and key (PEM files) and waits until
  // it listens on a loopback port; nullptr when it does not come up. With
  // askKey it asks every client for a certificate.
  static std::unique_ptr<scriptedRelay> start(const std::string& certFile,
                                              const std::string& keyFile, bool askKey = false);
  ~scriptedRelay();

  std::uint16_t port() const { return port_; }
  // wss://localhost:PORT
  std::string url() const;

  // Commands; each returns once the relay has acted on it.
  void sendText(int conn, const std::string& text);
  void sendBinary(int conn, std::int64_t size);
  void ping(int conn, const std::string& data = "");
  void pong(int conn);
  void drop(int conn);

  // Takes the first event not taken before that matches; waits up to `limit`.
  std::optional<relayEvent> waitFor(const std::function<bool(const relayEvent&)>& match,
                                    std::chrono::milliseconds limit);
  std::optional<relayEvent> waitFor(const std::string& ev, int conn,
                                    std::chrono::milliseconds limit);
  // The next "open" (any connection).
  std::optional<relayEvent> nextOpen(std::chrono::milliseconds limit);
  // Whether a matching event has arrived, without waiting or taking it.
  bool seen(const std::string& ev, int conn);

 private:
  scriptedRelay(childProcess child) : child_(std::move(child)) {}
  void command(std::string json);
  void readEvents();

  childProcess child_;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<relayEvent> events_;
  std::vector<bool> taken_;
  std::int64_t seq_ = 0;
  std::int64_t doneSeq_ = 0;
  bool eof_ = false;
};

}  // namespace velastro::testing
