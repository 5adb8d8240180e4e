#include "daemon/restart_pace.hpp"

#include <algorithm>

namespace agent::daemon {

utils::Duration RestartPace::After(utils::Duration ran) {
  if (ran >= kHealthy) {
    quickEnds_ = 0;
    pause_ = kBase;
    return pause_;
  }
  if (ran >= kQuick) return pause_;  // neither healthy nor failing fast: keep the pace
  if (++quickEnds_ > kQuickEndsAtBasePace) pause_ = std::min<utils::Duration>(pause_ * 2, kMax);
  return pause_;
}

}  // namespace agent::daemon
