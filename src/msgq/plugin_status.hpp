// What the worker knows about one plugin's process.
#pragma once

#include <cstdint>

namespace agent::msgq {

struct PluginStatus {
  // 1 started by this worker and watched; 2 stopped by a plugin task; 0 stopped as the worker ends.
  std::int32_t Status = 0;
  std::int32_t Pid = 0;  // 0 when unknown, or while its watcher waits to start it again
  // The watcher that owns the entry (0: none). Only the owner may start the plugin again, so
  // a watcher that a task has replaced ends quietly.
  std::uint64_t Watcher = 0;
};

}  // namespace agent::msgq
