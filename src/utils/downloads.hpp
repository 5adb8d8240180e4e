// Downloads over HTTP and HTTPS, streamed to disk through libcurl's fixed buffer. Each
// request uses a fresh handle, sends the agent's user-agent text, follows at most 10
// redirects and takes proxies from the environment. A transfer that moves less than one
// byte a second for kStallLimit is given up, so a dead link never holds its caller.
#pragma once

#include <chrono>
#include <string>

#include "utils/error.hpp"

namespace agent::utils {

// Long enough for a large package on a poor mobile link that pauses, short enough that a
// vanished peer frees the task within minutes.
inline constexpr std::chrono::seconds kStallLimit{120};

// The URL with its host rewritten to "v6-<host>" (port kept), unless the host is empty,
// already "v6-" or an address. An error when the URL cannot be parsed.
Result<std::string> makeIpv6Domain(const std::string& url);

// Downloads url to path (mode 0777 afterwards); "download failed" for a status other than
// 200, in which case the destination is not created. A non-empty md5 is checked afterwards.
Error Down2File(const std::string& path, const std::string& url, const std::string& md5);

// Downloads a ZIP archive (30 seconds for the whole exchange) into a temporary
// "tempfile-*.zip", checks it and unpacks it into dir. The temporary file is always removed.
Error Down2Dir(const std::string& dir, const std::string& url, const std::string& md5);

// Replaces dst by a copy of src with mode 0777, flushed to storage. Logs its failures.
Error CopyFile(const std::string& src, const std::string& dst);

}  // namespace agent::utils
