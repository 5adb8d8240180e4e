// The agent's log line: "[time] [level] message\n", time in local time.
#pragma once

#include <string>

#include "log/log.hpp"

namespace agent::log {

class LogFormatter {
 public:
  // Never fails.
  std::string Format(const Entry& entry) const;
};

}  // namespace agent::log
