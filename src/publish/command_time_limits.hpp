// The time limits of running command tasks: one watcher for all of them ends a child that
// runs past its limit. Its thread exists only while a limit is being watched, and it waits
// on the process clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "utils/clock.hpp"
#include "utils/command.hpp"

namespace agent::publish {

class TimeLimits {
 public:
  // Kills the child (SIGKILL) once `limit` has passed, unless the watch ends first.
  std::uint64_t Watch(std::shared_ptr<utils::Command> cmd, utils::Duration limit);
  // Ends the watch; true when the limit had struck.
  bool End(std::uint64_t id);

 private:
  struct Limit {
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<utils::Command> cmd;
    bool struck = false;
  };
  void Serve();

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Limit> limits_;
  std::uint64_t next_ = 0;
  bool serving_ = false;
};

// The worker's one watcher. Never destroyed: its thread may still run while the process exits.
TimeLimits& CommandTimeLimits();

}  // namespace agent::publish
