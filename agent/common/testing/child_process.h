#pragma once
// Test support: a child process (a proxy, a scripted server) started without
// a shell and ended when its owner goes, plus loopback port helpers.
// One test thread owns each child; nothing here is for the product.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velastro::testing {

class childProcess {
 public:
  struct options {
    bool pipeStdin = false;   // gives `in`
    bool pipeStdout = false;  // gives `out`
    bool quiet = false;       // stdout (unless piped) and stderr to /dev/null
  };

  // Starts argv[0] (found on PATH) with the given arguments.
  static std::optional<childProcess> start(const std::vector<std::string>& argv, options o);
  static std::optional<childProcess> start(const std::vector<std::string>& argv) {
    return start(argv, options{});
  }

  childProcess(childProcess&& other) noexcept;
  childProcess& operator=(childProcess&&) = delete;
  childProcess(const childProcess&) = delete;
  ~childProcess();  // closes the pipes, then SIGTERM, SIGKILL after a grace time

  // Whether the process still runs (not reaped yet).
  bool running();

  pid_t pid = -1;
  int in = -1;   // write end of its stdin, when piped
  int out = -1;  // read end of its stdout, when piped

 private:
  childProcess() = default;
  bool reaped_ = false;
};

// A loopback TCP port that was free a moment ago.
std::uint16_t freePort();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace velastro::testing
