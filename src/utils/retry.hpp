// One way to retry: the schedule is data (how many attempts, the pause after each failure),
// pauses go through the clock and end early on a stop request.
#pragma once

#include <functional>

#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/stop_token.hpp"

namespace agent::utils {

struct RetrySchedule {
  int attempts = 1;  // 0: until success or stop
  // The pause after the n-th failure (n from 1).
  std::function<Duration(int failures)> pause = [](int) { return Duration::zero(); };
  // A failure that no further attempt can mend ends the retries at once.
  std::function<bool(const Error&)> fatal = [](const Error&) { return false; };
  // The last allowed failure is reported and paused after too, before Retry returns (a
  // caller that gives up after it, or one whose pause spaces out the next caller).
  bool pauseAfterLast = false;
};

// Calls attempt(n) (n from 0) until it succeeds, the schedule runs out, a fatal error comes
// or a stop is requested; onFailure(failures, error) runs before each pause (after the last
// failure only with pauseAfterLast; never after a fatal one). Returns the last attempt's error, or no error on success.
Error Retry(const RetrySchedule& schedule, const StopToken& stop, const std::function<Error(int attempt)>& attempt,
            const std::function<void(int failures, const Error&)>& onFailure = {});

}  // namespace agent::utils
