#include "common/thread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace velastro {
namespace {

using namespace std::chrono_literals;

struct seen {
  std::size_t stack = 0;
  std::string name;
};

seen thisThread() {
  seen s;
  std::array<char, 64> name{};
  ::pthread_getname_np(::pthread_self(), name.data(), name.size());
  s.name = name.data();
#ifdef __APPLE__
  s.stack = ::pthread_get_stacksize_np(::pthread_self());
#else
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &s.stack);
    ::pthread_attr_destroy(&attr);
  }
#endif
  return s;
}

// The stack is at least the helper's figure, whatever `ulimit -s` says (run
// under `ulimit -s 256` the default case fails without the helper's size),
// and the name is set
// on the thread itself (the only form macOS has), cut to what Linux keeps.
TEST(agentThread, hasTheStatedStackAndItsName) {
  struct Case {
    const char* name;
    const char* expectName;
    std::size_t stack;
  };
  const Case cases[] = {
      {"capture", "capture", threadStackBytes},
      {"a name longer than fifteen", "a name longer t", threadStackBytes},
      {"small", "small", std::size_t{256} << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen s;
    agentThread t;
    ASSERT_FALSE(startThread(t, c.name, [&s] { s = thisThread(); }, {}, c.stack));
    t.join();
    EXPECT_EQ(s.name, c.expectName);
    // glibc may hand a cached, larger stack to a later thread.
    EXPECT_GE(s.stack, c.stack);
  }
}

// An escape is one line naming the thread and the error, then the hook; an
// escape from the hook is reported too, and the process goes on.
TEST(agentThread, reportsWhatEscapesAndRunsTheHook) {
  struct Case {
    const char* name;
    std::function<void()> body;
    bool hookThrows;
    std::string line;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("grab failed"); }, false,
       "velastro: exception in the capture thread: grab failed\n"},
      {"anything else", [] { throw 42; }, false,
       "velastro: exception of unknown type in the capture thread\n"},
      {"control characters in the text", [] { throw std::runtime_error("a\nb\x01"); }, false,
       "velastro: exception in the capture thread: a?b?\n"},
      {"the hook throws as well", [] { throw std::runtime_error("x"); }, true,
       "velastro: exception in the capture thread: x\n"
       "velastro: exception in the capture thread: hook\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> hooks{0};
    ::testing::internal::CaptureStderr();
    agentThread t;
    ASSERT_FALSE(startThread(t, "capture", c.body, [&] {
      ++hooks;
      if (c.hookThrows) throw std::runtime_error("hook");
    }));
    t.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(hooks, 1);
  }
}

TEST(agentThread, aBodyThatReturnsRunsNoHook) {
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  int hooks = 0;
  ASSERT_FALSE(startDetached(
      "detached",
      [&] {
        std::lock_guard lock(m);
        ran = true;
        cv.notify_all();
      },
      [&] { ++hooks; }));
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ran; }));
  EXPECT_EQ(hooks, 0);
}

}  // namespace
}  // namespace velastro
