// URLs as the HTTP client and the download helpers need them: scheme, optional user
// information, host (an IPv6 address without its brackets), port and the request target.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace agent::utils {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // "user:password" before an "@", if any
  std::string host;
  int port = 0;          // the scheme's default when the URL names none
  bool portGiven = false;
  std::string target;    // path and query, "/" at least; the fragment is dropped

  // "host" or "[v6]", with ":port" when the URL named one.
  std::string Authority() const;
};

// Parses an absolute http(s) URL (or any "scheme://" URL; ports default to 80 and 443). An
// error for a missing scheme, a host with spaces or control characters, or a bad port.
Result<Url> ParseUrl(const std::string& text);

// Where a redirect's Location leads from base: an absolute URL, "//host/...", an absolute
// path or a path relative to base's directory.
std::string ResolveLocation(const Url& base, const std::string& location);

// Whether the host is a literal IPv4 or IPv6 address.
bool IsAddress(const std::string& host);

}  // namespace agent::utils
