// A stop request shared by a long-lived loop and its owner. The loop's pauses go through
// SleepFor, so a request wakes it at once instead of after its pause.
#pragma once

#include <functional>
#include <memory>

#include "utils/clock.hpp"

namespace agent::utils {

class StopToken {
 public:
  StopToken() : state_(std::make_shared<StopState>()) {}
  // Copies share the request; a move copies too, so no token is ever left without state.
  StopToken(const StopToken&) = default;
  StopToken& operator=(const StopToken&) = default;

  void RequestStop() const {
    {
      std::lock_guard lock(state_->mu);
      state_->requested = true;
    }
    state_->cv.notify_all();
    std::lock_guard lock(state_->wakersMu);
    if (state_->woken) return;
    state_->woken = true;
    for (auto& [id, wake] : state_->wakers) wake();
  }
  bool StopRequested() const {
    std::lock_guard lock(state_->mu);
    return state_->requested;
  }
  // While the returned object lives, wake() runs when a stop is requested (at once when it
  // already was): it lets a loop blocked on something else than a pause (a queue, a socket)
  // see the request. Ending the registration waits for a wake() under way.
  class Waker {
   public:
    Waker(std::shared_ptr<StopState> state, int id) : state_(std::move(state)), id_(id) {}
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker() {
      std::lock_guard lock(state_->wakersMu);
      state_->wakers.erase(id_);
    }

   private:
    std::shared_ptr<StopState> state_;
    int id_;
  };
  [[nodiscard]] std::unique_ptr<Waker> OnStop(std::function<void()> wake) const {
    std::lock_guard lock(state_->wakersMu);
    if (state_->woken) wake();
    int id = state_->nextWaker++;
    state_->wakers.emplace(id, std::move(wake));
    return std::make_unique<Waker>(state_, id);
  }

  // Sleeps d on the process clock; false when a stop was requested before or during it.
  bool SleepFor(Duration d) const { return GetClock()->SleepOrStop(d, *state_); }

 private:
  std::shared_ptr<StopState> state_;
};

}  // namespace agent::utils
