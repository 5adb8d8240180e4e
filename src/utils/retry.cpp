/*
 * Loops over attempts, ending on success, a fatal error, the last allowed failure, or a stop that
 * cuts a pause short.
 */
#include "utils/retry.hpp"

namespace agent::utils {

Error Retry(const RetrySchedule& schedule, const StopToken& stop, const std::function<Error(int attempt)>& attempt,
            const std::function<void(int failures, const Error&)>& onFailure) {
  Error last;
  for (int n = 0;; ++n) {
    last = attempt(n);
    if (!last) return last;
    const int failures = n + 1;
    const bool ranOut = schedule.attempts > 0 && failures >= schedule.attempts;
    if (schedule.fatal(last) || (ranOut && !schedule.pauseAfterLast)) return last;
    if (onFailure) onFailure(failures, last);
    // A schedule that has run out only gets this far with pauseAfterLast, so it still pauses once
    // before returning.
    if (!stop.SleepFor(schedule.pause(failures)) || ranOut) return last;
  }
}

}  // namespace agent::utils
