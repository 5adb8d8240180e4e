#include "publish/command_time_limits.hpp"

#include <signal.h>

#include "utils/go.hpp"

namespace agent::publish {

std::uint64_t TimeLimits::Watch(std::shared_ptr<utils::Command> cmd, utils::Duration limit) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++next_;
  limits_[id] = {utils::GetClock()->Monotonic() + std::max(limit, utils::Duration::zero()), std::move(cmd)};
  changed_.notify_all();
  if (!serving_) {
    serving_ = true;
    utils::Go("time-limits", [this] { Serve(); });
  }
  return id;
}

bool TimeLimits::End(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = limits_.find(id);
  if (it == limits_.end()) return false;
  const bool struck = it->second.struck;
  limits_.erase(it);
  changed_.notify_all();
  return struck;
}

void TimeLimits::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto clock = utils::GetClock();
    const Limit* next = nullptr;
    for (auto& [id, l] : limits_)
      if (!l.struck && (next == nullptr || l.deadline < next->deadline)) next = &l;
    if (next == nullptr) {
      serving_ = false;  // nothing left to watch: the thread ends
      return;
    }
    const auto now = clock->Monotonic();
    if (next->deadline > now) {
      clock->WaitFor(changed_, lock, next->deadline - now);
      continue;
    }
    for (auto& [id, l] : limits_) {
      if (l.struck || l.deadline > now) continue;
      l.struck = true;
      (void)l.cmd->Signal(SIGKILL);
    }
  }
}

TimeLimits& CommandTimeLimits() {
  static auto* limits = new TimeLimits;
  return *limits;
}

}  // namespace agent::publish
