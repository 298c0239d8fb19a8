#include "common/testing/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

extern char** environ;

namespace velastro::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A pipe whose ends are closed in children. macOS has no pipe2; a test
// spawning at the same moment could inherit an end, which costs nothing but
// a late end of file there.
bool makePipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<childProcess> childProcess::start(const std::vector<std::string>& argv, options o) {
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  if (o.pipeStdin && !makePipe(inPipe)) return std::nullopt;
  if (o.pipeStdout && !makePipe(outPipe)) return std::nullopt;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.pipeStdin) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  if (o.pipeStdout) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  if (o.quiet) {
    if (!o.pipeStdout) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  childProcess c;
  const int rc = ::posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (o.pipeStdin) ::close(inPipe[0]);
  if (o.pipeStdout) ::close(outPipe[1]);
  c.in = inPipe[1];
  c.out = outPipe[0];
  if (rc != 0) {
    c.pid = -1;
    return std::nullopt;
  }
  return c;
}

childProcess::childProcess(childProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      in(std::exchange(other.in, -1)),
      out(std::exchange(other.out, -1)),
      reaped_(other.reaped_) {}

bool childProcess::running() {
  if (pid < 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) reaped_ = true;
  return !reaped_;
}

childProcess::~childProcess() {
  closeFd(in);
  if (pid > 0 && running()) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  closeFd(out);
}

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sa = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace velastro::testing
