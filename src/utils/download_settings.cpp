/*
 * Holds the two download settings as process-wide state: the user-agent text under a mutex,
 * because copying a std::string is not atomic, and the IPv6 flag as an atomic bool.
 */
#include "utils/download_settings.hpp"

#include <atomic>
#include <mutex>

namespace agent::utils {

namespace {
std::mutex mu;
std::string userAgent;
std::atomic<bool> onlyIpv6{false};
}  // namespace

void SetUserAgent(const std::string& text) {
  std::lock_guard lock(mu);
  userAgent = text;
}

std::string UserAgent() {
  std::lock_guard lock(mu);
  return userAgent;
}

void SetOnlyIpv6(bool on) { onlyIpv6.store(on); }
bool OnlyIpv6() { return onlyIpv6.load(); }

}  // namespace agent::utils
