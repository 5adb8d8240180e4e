/*
 * Remembers message keys as std::hash fingerprints in a deque of hourly sorted vectors, guarded by
 * one mutex. MarkSeen moves to a new hour when needed, drops hours older than kSeenKeep, searches
 * every hour, and inserts into the latest. count tracks the total across all hours.
 */
#include "publish/seen_messages.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "utils/clock.hpp"

namespace agent::publish {

namespace {

struct HourOfKeys {
  std::int64_t hour;
  std::vector<std::uint64_t> sorted;  // fingerprints
};

std::mutex mu;
std::deque<HourOfKeys> hours;  // oldest first
std::size_t count = 0;

std::int64_t HourNow() {
  const auto since = utils::GetClock()->Monotonic().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::hours>(since).count();
}

void ForgetOldest() {
  count -= hours.front().sorted.size();
  hours.pop_front();
}

}  // namespace

bool MarkSeen(const std::string& key) {
  const std::uint64_t print = std::hash<std::string>{}(key);
  std::lock_guard lock(mu);
  const std::int64_t hour = HourNow();
  if (hours.empty() || hours.back().hour != hour) {
    if (!hours.empty()) hours.back().sorted.shrink_to_fit();
    hours.push_back({hour, {}});
  }
  // A full day back, and the hour under way.
  std::erase_if(hours, [&](const HourOfKeys& h) {
    if (h.hour >= hour - kSeenKeep.count()) return false;
    count -= h.sorted.size();
    return true;
  });
  for (const HourOfKeys& h : hours)
    if (std::binary_search(h.sorted.begin(), h.sorted.end(), print)) return false;
  auto& latest = hours.back().sorted;
  latest.insert(std::upper_bound(latest.begin(), latest.end(), print), print);
  // The oldest hour is dropped early only when another hour exists, so a single busy hour can
  // exceed the limit.
  if (++count > kSeenMaxKeys && hours.size() > 1) {
    log::Error("more than", kSeenMaxKeys, "message keys within a day: the oldest hour's are forgotten early");
    ForgetOldest();
  }
  return true;
}

std::size_t SeenCount() {
  std::lock_guard lock(mu);
  return count;
}

}  // namespace agent::publish
