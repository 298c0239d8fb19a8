#pragma once
// A cancel handle: of a capture task (the session end sets it, the capture
// task waits on it together with its ticker) or of a consent prompt (the
// session end sets it, the prompt's launcher watches it). Setting never
// blocks.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace velastro {

class cancelSignal {
 public:
  void cancel() {
    {
      std::lock_guard lock(m_);
      if (cancelled_) return;
      cancelled_ = true;
      for (const auto& w : watchers_) w.second();
    }
    cv_.notify_all();
  }

  bool cancelled() const {
    std::lock_guard lock(m_);
    return cancelled_;
  }

  // Waits until `deadline` or cancellation; returns true when cancelled.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(m_);
    return cv_.wait_until(lock, deadline, [&] { return cancelled_; });
  }

  // Calls `wake` once at cancellation, on the cancelling thread and under
  // this signal's lock (at once when already cancelled), until unwatch() with
  // the key returned. `wake` must be short, must not block and must not use
  // this signal: it is for waking a waiter that cannot wait on the signal
  // itself (a poll on descriptors).
  int watch(std::function<void()> wake) const {
    std::lock_guard lock(m_);
    if (cancelled_) wake();
    watchers_.emplace_back(++lastKey_, std::move(wake));
    return lastKey_;
  }

  // Once it returns, the `wake` of `key` neither runs nor is running.
  void unwatch(int key) const {
    std::lock_guard lock(m_);
    std::erase_if(watchers_, [key](const auto& w) { return w.first == key; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  mutable std::vector<std::pair<int, std::function<void()>>> watchers_;
  mutable int lastKey_ = 0;
};

}  // namespace velastro
