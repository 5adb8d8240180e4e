#include "publish/command_slots.hpp"

#include <malloc.h>

#include "boot/settings.hpp"
#include "utils/go.hpp"

namespace agent::publish {

void TaskSlots::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  waiting_.push_back(std::move(task));
  if (running_ >= limit_) return;
  ++running_;
  // A slot takes tasks until none waits, then its thread ends.
  utils::Go("command", [this] { Serve(); });
}

void TaskSlots::Serve() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      if (waiting_.empty()) {
        bool idleCall = false;
        if (--running_ == 0) {
          const auto now = std::chrono::steady_clock::now();
          idleCall = servedSinceIdle_ > limit_ || !lastIdleCall_ || now - *lastIdleCall_ >= std::chrono::minutes(1);
          servedSinceIdle_ = 0;
          if (idleCall) lastIdleCall_ = now;
        }
        lock.unlock();
        if (idleCall && whenIdle_) whenIdle_();
        return;
      }
      task = std::move(waiting_.front());
      waiting_.pop_front();
      ++servedSinceIdle_;
    }
    task();
  }
}

std::size_t TaskSlots::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t TaskSlots::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

TaskSlots& CommandSlots() {
  static auto* slots = new TaskSlots(boot::Runtime().commandSlots, [] {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  });
  return *slots;
}

}  // namespace agent::publish
