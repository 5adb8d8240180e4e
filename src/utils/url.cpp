/*
 * ParseUrl cuts the text at "://", at the first "/", "?" or "#" after that, at the last "@", and
 * at a bracket or the last colon, then checks the host's characters and the port's range.
 * Authority and ResolveLocation build strings back from the parsed parts. IsAddress tests for
 * literal addresses with inet_pton.
 */
#include "utils/url.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "utils/text.hpp"

namespace agent::utils {

namespace {

int DefaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  // Other schemes get 0, which such a URL keeps when it names no port.
  return 0;
}

bool HostCharsOk(const std::string& host) {
  for (unsigned char ch : host)
    if (ch <= ' ' || ch == 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '\\') return false;
  return true;
}

}  // namespace

std::string Url::Authority() const {
  std::string a;
  // A host holding a colon is bracketed again, as an IPv6 literal must be.
  if (host.find(':') != std::string::npos) {
    a += '[';
    a += host;
    a += ']';
  } else {
    a = host;
  }
  if (portGiven) {
    a += ':';
    a += std::to_string(port);
  }
  return a;
}

bool IsAddress(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<Url> ParseUrl(const std::string& text) {
  auto invalid = [&](const std::string& why) { return Fail(Error("parse \"" + text + "\": " + why)); };
  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return invalid("missing scheme");
  Url u;
  u.scheme = ToLower(text.substr(0, schemeEnd));
  const auto authorityStart = schemeEnd + 3;
  auto authorityEnd = text.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = text.size();
  std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
  // The last "@" is the one taken, so in "user:p@ss@host" the userinfo is "user:p@ss".
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    u.userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
  }
  std::string portText;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return invalid("invalid IPv6 host");
    // The brackets are stripped: "[::1]:8443" gives host "::1" and port text "8443".
    u.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return invalid("invalid host");
      portText = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (!HostCharsOk(u.host)) return invalid("invalid host");
  u.port = DefaultPort(u.scheme);
  if (!portText.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole text must parse and lie in 1 to 65535, so "80a", "0" and "99999" all fail.
    if (ec != std::errc() || end != portText.data() + portText.size() || port <= 0 || port > 65535)
      return invalid("invalid port \"" + portText + "\"");
    u.port = port;
    u.portGiven = true;
  }
  std::string target = text.substr(authorityEnd);
  if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  u.target = std::move(target);
  return u;
}

std::string ResolveLocation(const Url& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const std::string origin = base.scheme + "://" + base.Authority();
  // A scheme-relative location keeps the base's scheme.
  if (location.starts_with("//")) return base.scheme + ":" + location;
  if (location.starts_with("/")) return origin + location;
  // The query is cut off and the last path segment dropped: with base target "/a/b?x", dir becomes
  // "/a/" and "c" resolves to "/a/c".
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir.erase(dir.rfind('/') + 1);
  return origin + dir + location;
}

}  // namespace agent::utils
