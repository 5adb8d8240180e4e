/*
 * Owns the one process-wide bounded channel of synchronisation maps, created on first use, and the
 * post into it that never waits.
 */
#include "publish/sync_queue.hpp"

#include "log/log.hpp"

namespace agent::publish {

utils::Chan<nlohmann::json>& SyncQueue() {
  static utils::Chan<nlohmann::json> queue(kSyncQueueCapacity);
  return queue;
}

void PostSyncMap(nlohmann::json map) {
  if (!SyncQueue().TryPut(std::move(map)))
    log::Error("synchronisation queue full, unit list dropped");
}

}  // namespace agent::publish
