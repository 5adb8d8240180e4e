// The worker is idle while no business task and no restart from the store runs. Whoever runs
// one takes the idle state (waiting while someone else holds it) and gives it back at its
// end, so two of them never overlap and a task's end cannot cut another's run short.
#pragma once

#include <condition_variable>
#include <mutex>

namespace agent::publish {

class IdleState {
 public:
  bool IsIdle() {
    std::lock_guard lock(mu_);
    return idle_;
  }
  // Sets the state outright: at start-up, and where a stuck holder is given up on.
  void Set(bool idle) {
    std::lock_guard lock(mu_);
    idle_ = idle;
    cv_.notify_all();
  }
  // Waits until nobody holds the state, then holds it. Waiters take turns in the order they
  // came, so a stream of tasks never keeps the restart waiting.
  void Take() {
    std::unique_lock lock(mu_);
    const unsigned long ticket = next_++;
    cv_.wait(lock, [&] { return idle_ && serving_ == ticket; });
    ++serving_;
    idle_ = false;
  }
  void GiveBack() { Set(true); }
  // How many are waiting in Take for their turn.
  unsigned long Waiting() {
    std::lock_guard lock(mu_);
    return next_ - serving_;
  }
  // Waits until nobody holds the state, without taking it.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return idle_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool idle_ = false;
  unsigned long next_ = 0, serving_ = 0;
};

inline IdleState& Idle() {
  static IdleState state;
  return state;
}

inline bool IsIdle() { return Idle().IsIdle(); }
inline void SetIdle(bool idle) { Idle().Set(idle); }

}  // namespace agent::publish
