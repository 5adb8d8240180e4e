#include "publish/plugin_status_map.hpp"

#include <atomic>

namespace agent::publish {

std::mutex& PluginLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, msgq::PluginStatus>& PluginStatusMap() {
  // Never destroyed: plugin watchers may still look at it while the process exits.
  static auto* map = new std::map<std::string, msgq::PluginStatus>;
  return *map;
}

utils::ThreadGroup& PluginWatchers() {
  // Never destroyed, like the map its loops read.
  static auto* watchers = new utils::ThreadGroup;
  return *watchers;
}

std::uint64_t NewWatcher() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

msgq::PluginStatus PluginStatusOf(const std::string& unit) {
  std::lock_guard lock(PluginLock());
  auto it = PluginStatusMap().find(unit);
  return it == PluginStatusMap().end() ? msgq::PluginStatus{} : it->second;
}

bool IsPluginProcess(pid_t pid) {
  if (pid <= 0) return false;
  std::lock_guard lock(PluginLock());
  for (const auto& [unit, status] : PluginStatusMap())
    if (status.Pid == pid) return true;
  return false;
}

}  // namespace agent::publish
