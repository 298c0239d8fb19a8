#pragma once
// A one-slot hand-over between two threads: offers never wait, a taker waits
// with a time limit.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace velastro {

template <class T>
class mailbox {
 public:
  // Puts the value in the slot unless it is full; returns false (and drops
  // the value) when a value is already waiting.
  bool offer(T value) {
    {
      std::lock_guard lock(m_);
      if (slot_) return false;
      slot_ = std::move(value);
    }
    cv_.notify_one();
    return true;
  }

  // Waits up to `limit` for a value and takes it out of the slot.
  template <class Rep, class Period>
  std::optional<T> take(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return slot_.has_value(); })) return std::nullopt;
    return std::exchange(slot_, std::nullopt);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> slot_;
};

}  // namespace velastro
