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
  }
  bool StopRequested() const {
    std::lock_guard lock(state_->mu);
    return state_->requested;
  }
  // Sleeps d on the process clock; false when a stop was requested before or during it.
  bool SleepFor(Duration d) const { return GetClock()->SleepOrStop(d, *state_); }

 private:
  std::shared_ptr<StopState> state_;
};

}  // namespace agent::utils
