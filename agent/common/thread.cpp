#include "common/thread.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace velastro {
namespace {

struct threadStart {
  std::string name;
  std::function<void()> body;
  escapeHook onEscape;
};

// macOS names only the calling thread; Linux takes any thread. Both are
// called from the thread itself, so one form serves.
void nameThisThread(const std::string& name) {
  // Linux refuses names over 15 bytes rather than cutting them.
  const std::string shortName = name.substr(0, 15);
#ifdef __APPLE__
  ::pthread_setname_np(shortName.c_str());
#else
  ::pthread_setname_np(::pthread_self(), shortName.c_str());
#endif
}

// The escape hook runs under the same guard, so an escape from it is
// reported rather than ending the process.
void runGuarded(const threadStart& s) noexcept {
  try {
    s.body();
    return;
  } catch (...) {
    reportEscape(s.name);
  }
  if (!s.onEscape) return;
  try {
    s.onEscape();
  } catch (...) {
    reportEscape(s.name);
  }
}

extern "C" void* threadMain(void* arg) {
  const std::unique_ptr<threadStart> s(static_cast<threadStart*>(arg));
  nameThisThread(s->name);
  runGuarded(*s);
  return nullptr;
}

std::error_code create(pthread_t& id, const char* name, std::function<void()> body,
                       escapeHook onEscape, std::size_t stackBytes, bool detached) {
  std::unique_ptr<threadStart> s;
  try {
    s.reset(new threadStart{name, std::move(body), std::move(onEscape)});
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr)) return {rc, std::generic_category()};
  int rc = ::pthread_attr_setstacksize(&attr, stackBytes);
  if (rc == 0 && detached) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = ::pthread_create(&id, &attr, threadMain, s.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return {rc, std::generic_category()};
  (void)s.release();  // the thread owns it now
  return {};
}

}  // namespace

agentThread::agentThread(agentThread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

agentThread& agentThread::operator=(agentThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) ::pthread_detach(id_);
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

agentThread::~agentThread() {
  if (joinable_) ::pthread_detach(id_);
}

void agentThread::join() {
  if (!joinable_) return;
  ::pthread_join(id_, nullptr);
  joinable_ = false;
}

std::error_code startThread(agentThread& out, const char* name, std::function<void()> body,
                            escapeHook onEscape, std::size_t stackBytes) {
  pthread_t id{};
  if (auto ec = create(id, name, std::move(body), std::move(onEscape), stackBytes, false)) return ec;
  out = agentThread();
  out.id_ = id;
  out.joinable_ = true;
  return {};
}

std::error_code startDetached(const char* name, std::function<void()> body, escapeHook onEscape) {
  pthread_t id{};
  return create(id, name, std::move(body), std::move(onEscape), threadStackBytes, true);
}

void reportEscape(std::string_view name) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    logLine({"exception in the ", name, " thread: ", e.what()});
  } catch (...) {
    logLine({"exception of unknown type in the ", name, " thread"});
  }
}

void logLine(std::initializer_list<std::string_view> parts) noexcept {
  std::array<char, 1024> line;
  constexpr std::string_view prefix = "velastro: ";
  std::size_t n = prefix.copy(line.data(), prefix.size());
  const std::size_t room = line.size() - 1;  // the line end
  for (const std::string_view part : parts) {
    for (const char c : part) {
      if (n == room) break;
      const auto u = static_cast<unsigned char>(c);
      line[n++] = (u < 0x20 || u == 0x7F) ? '?' : c;
    }
  }
  line[n++] = '\n';
  const char* p = line.data();
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace velastro
