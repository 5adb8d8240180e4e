// True while no business task and no restart from the store is running. Set and cleared by
// the parts that run them; waited for by polling.
#pragma once

#include <atomic>

namespace agent::publish {

inline std::atomic<bool>& IdleFlag() {
  static std::atomic<bool> idle{false};
  return idle;
}

inline bool IsIdle() { return IdleFlag().load(); }
inline void SetIdle(bool idle) { IdleFlag().store(idle); }

}  // namespace agent::publish
