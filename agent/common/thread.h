#pragma once
// Every thread the agent starts comes from here, so that each one has a
// stated stack and a name, the same on macOS and Linux, and nothing that
// escapes a thread's body ends the process unseen.
//
// The stack: macOS gives a secondary thread 512 KiB, Linux as much as
// `ulimit -s` says (usually 8 MiB), so what the tests measured on Linux said
// nothing about a Mac. Every thread here gets threadStackBytes, 1 MiB: twice
// the macOS default, for the deepest paths we run (an OpenSSL handshake under
// a Beast coroutine step, the system's name lookup, libjpeg) with room for the
// larger frames of sanitizer and debug builds. Message nesting is bounded by
// the reader itself (protocol.cpp), not by this figure.
//
// The name (at most 15 bytes, what Linux keeps) shows in a macOS crash report
// and in /proc on Linux.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <system_error>

namespace velastro {

inline constexpr std::size_t threadStackBytes = std::size_t{1} << 20;

// Called on the failing thread after the escape was reported; it ends
// whatever the thread was doing (the session, the connection). Anything
// escaping it is reported too and then dropped.
using escapeHook = std::function<void()>;

// A started thread that may be joined. One that is destroyed without a join
// is detached.
class agentThread {
 public:
  agentThread() = default;
  agentThread(agentThread&& other) noexcept;
  agentThread& operator=(agentThread&& other) noexcept;
  agentThread(const agentThread&) = delete;
  agentThread& operator=(const agentThread&) = delete;
  ~agentThread();

  bool joinable() const { return joinable_; }
  void join();

 private:
  friend std::error_code startThread(agentThread&, const char*, std::function<void()>, escapeHook,
                                     std::size_t);
  pthread_t id_{};
  bool joinable_ = false;
};

// Starts `body` on a thread named `name` with `stackBytes` of stack (the
// agent always takes the default; tests pass other sizes). What escapes
// `body` is written as one line on standard error naming the thread, then
// handed to `onEscape`. Returns the reason when no thread could be started.
std::error_code startThread(agentThread& out, const char* name, std::function<void()> body,
                            escapeHook onEscape = {}, std::size_t stackBytes = threadStackBytes);

// The same for a thread nobody joins.
std::error_code startDetached(const char* name, std::function<void()> body,
                              escapeHook onEscape = {});

// Inside a catch block: writes the line for the exception being handled,
// which escaped the work of thread `name`. For a thread that goes on after
// an escape (the connection's, the I/O loop's).
void reportEscape(std::string_view name) noexcept;

// Writes "velastro: " and the parts as one line on standard error, control
// characters replaced and cut at about 1 KiB, in a single write so lines of
// several threads never mix. Allocates nothing, so it serves after a failed
// allocation too. The agent's only log: failures that someone must be able
// to see afterwards.
void logLine(std::initializer_list<std::string_view> parts) noexcept;

}  // namespace velastro
