#pragma once
// The connection supervisor: keeps one WebSocket to the relay open for the
// life of the process, announces the agent, feeds every text message to the
// session controller, and offers the one serialised write path.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "app.h"
#include "cancel.h"
#include "protocol.h"
#include "proxy.h"

namespace velastro {

// Supplied by the session controller.
struct connectionHooks {
  std::function<void(const msg&)> handle;  // every decoded text message, in order
  std::function<void()> endSession;        // the connection was lost
};

// What the supervisor learns from the system; supplied by the platform.
struct systemHooks {
  // The system's proxy settings, read before every attempt while the
  // environment names no proxy (a network change may change them). Empty:
  // none are set.
  std::function<systemProxySettings()> proxySettings;
  // Called once at the start with the call that says the network may have
  // changed (a wake from sleep, another network path). That call may come
  // from any thread at any time, also after the loop has returned: it drops
  // the current connection, so the session ends as on any connection loss,
  // and the next attempt follows without the pause. Empty: nothing watches.
  std::function<void(std::function<void()>)> watchNetwork;
};

// Timers of the supervisor; tests shorten them.
struct connectionTiming {
  std::chrono::steady_clock::duration retryPause = std::chrono::seconds(3);
  std::chrono::steady_clock::duration openLimit = std::chrono::seconds(45);
  std::chrono::steady_clock::duration silenceLimit = std::chrono::seconds(70);
};

// Body of the connection thread; never returns. `url` is the relay base
// address (serverURL in the product). The ID file and the proxy environment
// are read once, at the start; the system's proxy settings before every
// attempt.
// The hello on each connection carries the latest ID an "id" message brought
// during this run, or the file's (trimmed) ID while none has come.
[[noreturn]] void loop(app& a, std::string url, connectionHooks hooks,
                       connectionTiming timing = {}, systemHooks system = {});

// The same loop with a way out, for tests: returns once `stop` is set and
// the current connection (if any) has ended; `stop` is checked before each
// attempt and cuts each pause short.
void loopUntil(app& a, std::string url, connectionHooks hooks, connectionTiming timing,
               const cancelSignal& stop, systemHooks system = {});

// Sends one message (1 text, 2 binary) on the current connection; holds wmu
// for the whole write. Fails at once with "bağlantı yok" without a connection,
// and with operation_canceled when `unless` is given and already cancelled
// once wmu is held, so that nothing of an ended session is sent.
std::error_code write(app& a, int type, std::span<const std::uint8_t> data,
                      const cancelSignal* unless = nullptr);

// Encodes and sends a text message; errors are dropped.
void writeText(app& a, const msg& m);

// The error of a write while no connection exists ("bağlantı yok").
std::error_code noConnectionError();

// Path of the agent ID file; creates its directory (0700) on the way.
// The environment gives HOME, TMPDIR (and XDG_CONFIG_HOME off macOS).
std::filesystem::path idFile();
std::filesystem::path idFile(const envLookup& env);

// The ID a file holds, trimmed of white space; empty when the file is
// missing or unreadable. The supervisor reads idFile() once, at its start.
std::string storedID(const std::filesystem::path& file);

// Replaces the ID file's content with `id` (no line end, mode 0600) through a
// temporary file in the same directory and a rename, so a crash never leaves
// a half-written ID. Any thread; the caller may ignore the error.
std::error_code storeID(const std::string& id);
std::error_code storeID(const std::filesystem::path& file, const std::string& id);

// Replaces `file` with `content` the same way (mode 0600, temporary file and
// rename in its directory).
std::error_code storeFile(const std::filesystem::path& file, std::string_view content);

}  // namespace velastro
