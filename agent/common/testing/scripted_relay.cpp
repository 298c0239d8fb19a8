/*
 * Runs the relay script under node and talks to it in JSON lines: commands go to its stdin, events
 * come back on its stdout. The reader thread parses each line and either records an event or
 * advances the number of the last finished command. The test thread waits on the same mutex and
 * condition variable for either of them. Events are kept for the relay's lifetime and only marked
 * when taken.
 */
#include "common/testing/scripted_relay.h"

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

namespace velastro::testing {
namespace {

namespace json = boost::json;

std::string stringAt(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A missing key, a string or a fractional number gives 0, so callers cannot tell these from a real
// 0.
std::int64_t intAt(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

// Fields that an event does not carry end up empty or 0, and header values that are not strings
// are dropped. The time is taken when the line is parsed, not when the relay wrote it.
relayEvent toEvent(const json::object& o) {
  relayEvent e;
  e.ev = stringAt(o, "ev");
  e.conn = static_cast<int>(intAt(o, "conn"));
  e.data = stringAt(o, "data");
  e.size = intAt(o, "size");
  e.code = intAt(o, "code");
  e.path = stringAt(o, "path");
  e.key = stringAt(o, "key");
  if (const auto* h = o.if_contains("headers"); h && h->is_object())
    for (const auto& kv : h->as_object())
      if (kv.value().is_string()) e.headers[std::string(kv.key())] = std::string(kv.value().as_string());
  e.at = std::chrono::steady_clock::now();
  return e;
}

}  // namespace

std::unique_ptr<scriptedRelay> scriptedRelay::start(const std::string& certFile,
                                                    const std::string& keyFile, bool askKey) {
  const std::string script = std::string(VELASTRO_SOURCE_DIR) + "/tests/servers/scripted_relay.js";
  std::vector<std::string> args{"node", script, certFile, keyFile};
  if (askKey) args.emplace_back("ask-key");
  auto child = childProcess::start(args,
                                   {.pipeStdin = true, .pipeStdout = true, .quiet = false});
  if (!child) return nullptr;
  std::unique_ptr<scriptedRelay> r(new scriptedRelay(std::move(*child)));
  // The thread keeps a raw pointer to the object, which stays at one heap address; the destructor
  // joins the thread before any member goes away.
  r->reader_ = std::thread([p = r.get()] { p->readEvents(); });
  // The reader stores port_ before it queues this event, both under the mutex, so once the wait
  // succeeds port() can read it without locking. On a timeout, dropping r shuts the relay down.
  const auto listening = r->waitFor([](const relayEvent& e) { return e.ev == "listening"; },
                                    std::chrono::seconds(20));
  if (!listening) return nullptr;
  return r;
}

scriptedRelay::~scriptedRelay() {
  // Closing stdin ends the relay; a relay that hangs is killed so the
  // reader sees the end of its output.
  if (child_.in >= 0) ::close(child_.in);
  child_.in = -1;
  {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; })) ::kill(child_.pid, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
}

std::string scriptedRelay::url() const { return "wss://localhost:" + std::to_string(port_); }

// A read may end in the middle of a line, so the rest stays in buffer until its newline arrives.
// Lines that are not JSON objects are skipped, which lets the script print other text. The end of
// output sets eof_ and wakes every waiter, so none sits out its full limit.
void scriptedRelay::readEvents() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(child_.out, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto eol = buffer.find('\n'); eol != std::string::npos; eol = buffer.find('\n')) {
      const std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      boost::system::error_code ec;
      const json::value v = json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto& o = v.as_object();
      std::lock_guard lock(m_);
      const std::string ev = stringAt(o, "ev");
      if (ev == "done") {
        doneSeq_ = intAt(o, "seq");
      } else {
        if (ev == "listening") port_ = static_cast<std::uint16_t>(intAt(o, "port"));
        events_.push_back(toEvent(o));
        // taken_ runs parallel to events_ and must grow with it under the same lock.
        taken_.push_back(false);
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(m_);
  eof_ = true;
  cv_.notify_all();
}

// Expects a serialized object with at least one member, because the number is spliced in after a
// comma: {"cmd":"pong","conn":2} with number 5 is sent as {"cmd":"pong","conn":2,"seq":5}. Returns
// when the relay reports that number or a later one, and also on a failed write, at the end of
// output or after 20 seconds, without telling these apart.
void scriptedRelay::command(std::string text) {
  std::int64_t seq = 0;
  {
    std::lock_guard lock(m_);
    seq = ++seq_;
  }
  text.pop_back();  // the closing brace
  text += ",\"seq\":" + std::to_string(seq) + "}\n";
  // Written without holding the mutex, so the reader can go on draining events while this write
  // blocks.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(child_.in, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::unique_lock lock(m_);
  cv_.wait_for(lock, std::chrono::seconds(20), [&] { return doneSeq_ >= seq || eof_; });
}

void scriptedRelay::sendText(int conn, const std::string& text) {
  command(json::serialize(json::object{{"cmd", "text"}, {"conn", conn}, {"data", text}}));
}

// Only the byte count travels in the command, not the content.
void scriptedRelay::sendBinary(int conn, std::int64_t size) {
  command(json::serialize(json::object{{"cmd", "binary"}, {"conn", conn}, {"size", size}}));
}

void scriptedRelay::ping(int conn, const std::string& data) {
  command(json::serialize(json::object{{"cmd", "ping"}, {"conn", conn}, {"data", data}}));
}

void scriptedRelay::pong(int conn) {
  command(json::serialize(json::object{{"cmd", "pong"}, {"conn", conn}}));
}

void scriptedRelay::drop(int conn) {
  command(json::serialize(json::object{{"cmd", "drop"}, {"conn", conn}}));
}

// The wait condition does the taking itself: it scans from the oldest event and marks the first
// match. The scan comes before the eof_ check, so events that arrived before the relay ended are
// still found. `match` runs with the mutex held and must not call back into this object.
std::optional<relayEvent> scriptedRelay::waitFor(const std::function<bool(const relayEvent&)>& match,
                                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  std::optional<relayEvent> found;
  cv_.wait_for(lock, limit, [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (taken_[i] || !match(events_[i])) continue;
      taken_[i] = true;
      found = events_[i];
      return true;
    }
    return eof_;
  });
  return found;
}

std::optional<relayEvent> scriptedRelay::waitFor(const std::string& ev, int conn,
                                                 std::chrono::milliseconds limit) {
  return waitFor([&](const relayEvent& e) { return e.ev == ev && e.conn == conn; }, limit);
}

std::optional<relayEvent> scriptedRelay::nextOpen(std::chrono::milliseconds limit) {
  return waitFor([](const relayEvent& e) { return e.ev == "open"; }, limit);
}

// Also counts events that waitFor has already taken.
bool scriptedRelay::seen(const std::string& ev, int conn) {
  std::lock_guard lock(m_);
  for (std::size_t i = 0; i < events_.size(); ++i)
    if (events_[i].ev == ev && events_[i].conn == conn) return true;
  return false;
}

}  // namespace velastro::testing
