// The platform's whole unit list ("syncDb" tasks and the HTTP synchronisation), waiting for
// the worker's start-up to apply it.
#pragma once

#include <nlohmann/json.hpp>

#include "utils/chan.hpp"

namespace agent::publish {

inline constexpr std::size_t kSyncQueueCapacity = 2;

utils::Chan<nlohmann::json>& SyncQueue();

// Posts a map without waiting: the queue is read once, at start-up, so a map that finds it
// full is dropped with a log line instead of leaving a task blocked for the worker's life.
void PostSyncMap(nlohmann::json map);

}  // namespace agent::publish
