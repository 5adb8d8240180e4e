/*
 * Picks a proxy for a target URL from environment variables and checks the target host against the
 * no-proxy list. A result of nullopt means connect directly.
 */
#include "utils/http_proxy.hpp"

#include "utils/env.hpp"
#include "utils/text.hpp"

namespace agent::utils {

namespace {

std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = Getenv(name);
    // Empty values count as unset, so a blank https_proxy falls through to HTTPS_PROXY.
    if (!value.empty()) return value;
  }
  return "";
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool Bypassed(const std::string& host) {
  const std::string list = FirstSet({"no_proxy", "NO_PROXY"});
  const std::string h = ToLower(host);
  for (const std::string& raw : Split(list, ',')) {
    std::string entry = ToLower(Trimmed(raw));
    if (entry == "*") return true;
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.empty()) continue;
    // "example.com" and ".example.com" both match example.com and a.example.com, but not
    // badexample.com.
    if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

std::optional<Url> ProxyFor(const Url& target) {
  std::string setting = target.scheme == "https" ? FirstSet({"https_proxy", "HTTPS_PROXY"})
                        : target.scheme == "http" ? Getenv("http_proxy")
                                                  : "";
  if (setting.empty()) setting = FirstSet({"all_proxy", "ALL_PROXY"});
  if (setting.empty() || Bypassed(target.host)) return std::nullopt;
  if (setting.find("://") == std::string::npos) setting = "http://" + setting;
  auto proxy = ParseUrl(setting);
  if (!proxy || proxy->host.empty()) return std::nullopt;
  if (!proxy->portGiven) proxy->port = 1080;  // the usual proxy port when none is named
  return *proxy;
}

}  // namespace agent::utils
