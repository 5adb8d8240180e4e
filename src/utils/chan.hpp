// A bounded queue between background tasks: a writer waits while it is full, a reader
// while it is empty. Closing wakes everybody; a closed queue still yields what it holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "utils/clock.hpp"
#include "utils/stop_token.hpp"

namespace agent::utils {

template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits while the queue is full. False when the queue is closed.
  bool Put(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Waits at most `d` of real time for room: false on time-out or when closed.
  bool PutFor(T value, std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait_for(lock, d, [&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: false when the queue is full or closed.
  bool TryPut(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Get() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // As Get, and nullopt as soon as a stop is requested (what the queue holds stays in it).
  std::optional<T> Get(const StopToken& stop) {
    auto waker = stop.OnStop([this] {
      std::lock_guard lock(mu_);
      notEmpty_.notify_all();
    });
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty() || stop.StopRequested(); });
    if (stop.StopRequested()) return std::nullopt;
    return TakeLocked();
  }

  // Waits at most `timeout` (on the process clock); nullopt on time-out or when closed and empty.
  std::optional<T> GetFor(Duration timeout) {
    std::unique_lock lock(mu_);
    const auto clock = GetClock();
    auto deadline = clock->Monotonic() + timeout;
    while (!closed_ && items_.empty()) {
      auto now = clock->Monotonic();
      if (now >= deadline) return std::nullopt;
      clock->WaitFor(notEmpty_, lock, deadline - now);
    }
    return TakeLocked();
  }

  // Never waits: nullopt when empty.
  std::optional<T> TryGet() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Waits at most `d` of real time, whatever clock is installed: for loops that watch
  // something else between waits (a poll interval, not a time-out of the system's own).
  std::optional<T> PollFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace agent::utils
