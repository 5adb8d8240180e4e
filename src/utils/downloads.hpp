// Downloads over HTTP and HTTPS, streamed to disk as they arrive (see
// http_client.hpp for redirects, proxies and the stall limit).
#pragma once

#include <sys/types.h>

#include <string>

#include "utils/error.hpp"

namespace agent::utils {

// The URL with its host rewritten to "v6-<host>" (port kept), unless the host is empty,
// already "v6-" or an address. An error when the URL cannot be parsed.
Result<std::string> makeIpv6Domain(const std::string& url);

// Downloads url to path (mode 0777 afterwards); "download failed" for a status other than
// 200, in which case the destination is not created. A non-empty md5 is checked afterwards.
Error Down2File(const std::string& path, const std::string& url, const std::string& md5);

// Downloads a ZIP archive (30 seconds for the whole exchange) into a temporary
// "tempfile-*.zip", checks it and unpacks it into dir. The temporary file is always removed.
Error Down2Dir(const std::string& dir, const std::string& url, const std::string& md5);

// Where archives are staged while they download: TMPDIR, else "/data/local/tmp" where it
// exists (Android), else "/tmp".
std::string StagingDirectory();
// Creates a new "tempfile-<10 random letters and digits>.zip" in the staging directory and
// returns it open; path receives its name.
Result<int> CreateTempArchive(std::string& path);

// Replaces dst by a copy of src with the mode, flushed to storage and renamed into place, so
// dst is at every moment the old file or the whole copy. Logs its failures.
Error CopyFile(const std::string& src, const std::string& dst, mode_t mode = 0777);

// Renames from over to and flushes the directory, so the change survives a power cut.
Error RenameDurably(const std::string& from, const std::string& to);
// Flushes the directory that holds path (a rename or removal in it survives a cut).
Error SyncDirOf(const std::string& path);

}  // namespace agent::utils
