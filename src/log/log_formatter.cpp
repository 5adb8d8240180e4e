/*
 * Turns an Entry into one line: the local time to the second, the bracketed level only when the
 * entry has a caller, then the message and a newline.
 */
#include "log/log_formatter.hpp"

#include <ctime>

namespace agent::log {

std::string LogFormatter::Format(const Entry& entry) const {
  std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::string line;
  line.reserve(entry.message.size() + 40);
  line += '[';
  line += stamp;
  line += "] ";
  if (entry.hasCaller) {
    line += '[';
    line += LevelName(entry.level);
    line += "] ";
  }
  line += entry.message;
  line += '\n';
  return line;
}

}  // namespace agent::log
