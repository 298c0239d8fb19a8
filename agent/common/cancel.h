#pragma once
// The cancel handle of one capture task: the session end sets it, the capture
// task waits on it together with its ticker. Setting never blocks.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velastro {

class cancelSignal {
 public:
  void cancel() {
    {
      std::lock_guard lock(m_);
      cancelled_ = true;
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

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace velastro
