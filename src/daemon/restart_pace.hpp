// How long the daemon waits before starting the next worker. A second, as a rule; but a
// worker that keeps failing even after the recovery is not started every second for ever:
// past the first 30 quick ends, each further end within a minute of its start doubles the
// pause, up to 5 minutes, until a worker has run 10 minutes.
#pragma once

#include "utils/clock.hpp"

namespace agent::daemon {

class RestartPace {
 public:
  static constexpr utils::Duration kBase = std::chrono::seconds(1);
  static constexpr utils::Duration kMax = std::chrono::minutes(5);
  static constexpr utils::Duration kQuick = std::chrono::minutes(1);
  static constexpr utils::Duration kHealthy = std::chrono::minutes(10);
  static constexpr int kQuickEndsAtBasePace = 30;

  // The pause before the next start, given how long the worker that just ended ran.
  utils::Duration After(utils::Duration ran);

 private:
  int quickEnds_ = 0;
  utils::Duration pause_ = kBase;
};

}  // namespace agent::daemon
