#include "publish/seen_messages.hpp"

#include <mutex>
#include <unordered_set>

namespace agent::publish {

namespace {
std::mutex mu;
std::unordered_set<std::string> seen;
}  // namespace

bool MarkSeen(const std::string& key) {
  std::lock_guard lock(mu);
  return seen.insert(key).second;
}

}  // namespace agent::publish
