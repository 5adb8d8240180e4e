// The plugins this worker runs, by unit: one process-wide map behind one lock, shared by
// plugin tasks, their watchers, the restart from the store, the worker socket's peer check
// and the worker's end.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "msgq/plugin_status.hpp"
#include "utils/thread.hpp"

namespace agent::publish {

// Take the lock for every read and change of the map.
std::mutex& PluginLock();
std::map<std::string, msgq::PluginStatus>& PluginStatusMap();

// The plugins' watchers (one per running plugin process), stopped at the worker's end after
// the plugins themselves.
utils::ThreadGroup& PluginWatchers();

// A watcher identity no entry has had before.
std::uint64_t NewWatcher();

// A unit without an entry reads as {0, 0}. Takes the lock.
msgq::PluginStatus PluginStatusOf(const std::string& unit);
// Whether pid is the current process of some plugin. Takes the lock.
bool IsPluginProcess(pid_t pid);

}  // namespace agent::publish
