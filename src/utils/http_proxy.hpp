// The proxy a request goes through, from the environment as command-line HTTP tools read it:
// "http_proxy" for http (lower case only, as a CGI's HTTP_PROXY header could set the upper
// case one), "https_proxy"/"HTTPS_PROXY" for https, else "all_proxy"/"ALL_PROXY"; hosts in
// "no_proxy"/"NO_PROXY" (names, ".suffixes", or "*") go straight.
#pragma once

#include <optional>

#include "utils/url.hpp"

namespace agent::utils {

std::optional<Url> ProxyFor(const Url& target);

}  // namespace agent::utils
