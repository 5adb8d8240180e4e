// A clock for tests against real servers: every pause and time-out of the agent runs
// `factor` times faster than stated, so a two-minute retry pause takes two seconds.
#pragma once

#include <thread>

#include "utils/clock.hpp"

namespace agent::testing {

class ScaledClock : public utils::Clock {
 public:
  explicit ScaledClock(int factor)
      : factor_(factor), start_(std::chrono::steady_clock::now()), wallStart_(std::chrono::system_clock::now()) {}
  std::chrono::system_clock::time_point Now() override {
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(Scaled() * factor_);
  }
  std::chrono::steady_clock::time_point Monotonic() override { return start_ + Scaled() * factor_; }
  void Sleep(utils::Duration d) override { std::this_thread::sleep_for(d / factor_); }
  utils::Duration RealTimeOf(utils::Duration d) override { return d / factor_; }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, utils::Duration d) override {
    return cv.wait_for(lock, d / factor_) == std::cv_status::no_timeout;
  }
  utils::Error SetSystemTime(std::chrono::system_clock::time_point) override {
    return utils::Error("the scaled test clock never sets the time");
  }

 private:
  utils::Duration Scaled() { return std::chrono::steady_clock::now() - start_; }
  int factor_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::system_clock::time_point wallStart_;
};

}  // namespace agent::testing
