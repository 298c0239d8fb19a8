#include "connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "client_identity.h"
#include "relay_address.h"
#include "thread.h"
#include "websocket.h"

namespace velastro {
namespace {

// A data message must be out within this time, or the write fails.
constexpr auto dataWriteLimit = std::chrono::seconds(10);

class connectionCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "velastro.connection"; }
  std::string message(int) const override { return "bağlantı yok"; }
};

const connectionCategory& category() {
  static const connectionCategory c;
  return c;
}

std::string envValue(const envLookup& env, const char* name) {
  const char* v = env(name);
  return v ? std::string(v) : std::string();
}

// The user's configuration directory, or empty when HOME is unknown.
std::filesystem::path configDir(const envLookup& env) {
  const std::string home = envValue(env, "HOME");
#ifdef __APPLE__
  if (home.empty()) return {};
  return std::filesystem::path(home) / "Library" / "Application Support";
#else
  // The simulated Mac uses the desktop's configuration home.
  const std::string xdg = envValue(env, "XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config";
#endif
}

// mkdir -p with 0700 for every directory it creates; errors are left to the
// later file operations to surface.
void makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    if (part == "/" || part.empty()) continue;
    ::mkdir(p.c_str(), 0700);
  }
}

std::error_code lastError() { return {errno, std::generic_category()}; }

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The relay's host and port (443 when the address has none), as the proxy
// choice needs them.
relayAddress relayAddressOf(const std::string& url) {
  return parseRelayAddress(url).value_or(relayAddress{});
}

// The proxy for one attempt: the environment's when it names one (read once,
// at the start), else what the system settings say now.
class proxySource {
 public:
  proxySource(const std::string& url, std::function<systemProxySettings()> system)
      : relay_(relayAddressOf(url)), system_(std::move(system)) {
    const envLookup env = [](const char* name) { return std::getenv(name); };
    if (environmentNamesProxy(env)) fromEnv_ = chooseProxy(relay_.host, relay_.port, env);
  }

  proxyChoice next() const {
    if (fromEnv_) return *fromEnv_;
    return chooseSystemProxy(relay_.host, relay_.port, system_ ? system_() : systemProxySettings{});
  }

 private:
  relayAddress relay_;
  std::function<systemProxySettings()> system_;
  std::optional<proxyChoice> fromEnv_;
};

// What a network change does to the loop: the live connection is closed and
// the pause after it skipped. Shared with the watcher, which may outlive the
// loop.
class networkChanges {
 public:
  void changed() {
    std::lock_guard lock(m_);
    changed_ = true;
    if (current_) current_->close();
    cv_.notify_all();
  }

  // The connection a change closes; a new one starts from no change. The
  // old one leaves with `conn`, after the lock: as the last reference its
  // end joins its I/O thread, which the watcher need not wait for.
  void serving(std::shared_ptr<websocket> conn) {
    std::lock_guard lock(m_);
    if (conn) changed_ = false;
    std::swap(current_, conn);
  }

  // Waits until `until` or a change; true for a change, which it consumes.
  bool waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(m_);
    const bool seen = cv_.wait_until(lock, until, [&] { return changed_; });
    changed_ = false;
    return seen;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool changed_ = false;
  std::shared_ptr<websocket> current_;
};

// Reads until the connection fails, handing each message on in order.
void readMessages(const std::shared_ptr<websocket>& conn, const connectionHooks& hooks,
                  std::string& helloID) {
  for (;;) {
    wsReadResult r = conn->read();
    if (r.ec) return;
    if (r.message.type != 1) continue;
    decodeFault fault = decodeFault::none;
    const std::optional<msg> m = decode(r.message.data, &fault);
    if (fault == decodeFault::tooDeep) {
      logLine({"dropped a message from the relay nested deeper than ",
               std::to_string(maxNesting), " levels"});
    }
    if (!m) continue;
    // The server's latest assignment survives reconnections, so the ID the
    // user already read out keeps working after a network drop.
    if (m->T == "id" && !m->ID.empty()) helloID = m->ID;
    if (hooks.handle) hooks.handle(*m);
  }
}

// One connection's life, from the stored handle to the pause-free end. An
// exception from the reading or from a handler ends this connection like any
// loss; the supervisor then reconnects.
void serve(app& a, const std::shared_ptr<websocket>& conn, const connectionHooks& hooks,
           const connectionTiming& timing, std::string& helloID) {
  {
    std::lock_guard lock(a.wmu);
    a.conn = conn;
  }
  try {
    // The incoming size limit and the ping answer are the connection's own.
    conn->setSilenceLimit(timing.silenceLimit);
    writeText(a, helloMessage(helloID));
    readMessages(conn, hooks, helloID);
  } catch (...) {
    reportEscape("connection");
  }
  if (hooks.endSession) hooks.endSession();
  {
    // Taken before the close, so a write in progress ends first.
    std::lock_guard lock(a.wmu);
    a.conn.reset();
  }
  conn->close();
}

}  // namespace

void loopUntil(app& a, std::string url, connectionHooks hooks, connectionTiming timing,
               const cancelSignal& stop, systemHooks system) {
  std::string helloID = storedID(idFile());
  const clientIdentity identity = loadIdentity(identityFile(idFile()));
  const proxySource proxies(url, system.proxySettings);
  const std::string endpoint = url + "/ws/agent";
  const auto changes = std::make_shared<networkChanges>();
  if (system.watchNetwork) system.watchNetwork([changes] { changes->changed(); });
  // True when stopped. A network change ends the pause at once; `stop`
  // (tests only) is looked at every tenth of a second.
  const auto pause = [&] {
    const auto until = std::chrono::steady_clock::now() + timing.retryPause;
    while (!stop.cancelled()) {
      const auto slice = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      if (changes->waitUntil(slice)) return false;
      if (std::chrono::steady_clock::now() >= until) return stop.cancelled();
    }
    return true;
  };
  while (!stop.cancelled()) {
    try {
      wsOpenResult opened = websocket::open(endpoint, proxies.next(), timing.openLimit, &identity);
      if (opened.conn) {
        changes->serving(opened.conn);
        serve(a, opened.conn, hooks, timing, helloID);
      }
    } catch (...) {
      // Whatever failed, the next attempt starts from a clean slate.
      reportEscape("connection");
    }
    changes->serving(nullptr);
    if (pause()) return;
  }
}

void loop(app& a, std::string url, connectionHooks hooks, connectionTiming timing, systemHooks system) {
  const cancelSignal never;
  loopUntil(a, std::move(url), std::move(hooks), timing, never, std::move(system));
  std::terminate();  // unreachable: `never` is never set
}

std::error_code noConnectionError() { return {1, category()}; }

std::filesystem::path idFile(const envLookup& env) {
  std::filesystem::path base = configDir(env);
  if (base.empty()) {
    const std::string tmp = envValue(env, "TMPDIR");
    base = tmp.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(tmp);
  }
  const std::filesystem::path dir = base / "Velastro";
  makeDirs(dir);
  return dir / "id.txt";
}

std::filesystem::path idFile() {
  return idFile([](const char* name) { return std::getenv(name); });
}

std::string storedID(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return std::string(trimSpace(text));
}

std::error_code storeFile(const std::filesystem::path& file, std::string_view content) {
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());  // created with mode 0600
  if (fd < 0) return lastError();
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0) ec = lastError();
  if (::close(fd) != 0 && !ec) ec = lastError();
  if (!ec && ::rename(temp.c_str(), file.c_str()) != 0) ec = lastError();
  if (ec) ::unlink(temp.c_str());
  return ec;
}

std::error_code storeID(const std::filesystem::path& file, const std::string& id) {
  return storeFile(file, id);
}

std::error_code storeID(const std::string& id) { return storeID(idFile(), id); }

std::error_code write(app& a, int type, std::span<const std::uint8_t> data,
                      const cancelSignal* unless) {
  std::lock_guard lock(a.wmu);
  if (!a.conn) return noConnectionError();
  if (unless != nullptr && unless->cancelled()) return make_error_code(std::errc::operation_canceled);
  return a.conn->write(type, data, dataWriteLimit);
}

void writeText(app& a, const msg& m) {
  const std::string text = encode(m);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  (void)write(a, 1, std::span<const std::uint8_t>(bytes, text.size()));
}

}  // namespace velastro
