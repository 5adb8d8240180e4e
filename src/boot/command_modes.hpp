// The one-shot command modes that installation scripts use: -wget, -unzip, -md5sum.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace agent::boot {

utils::Error wgetCmd(const std::string& url);
utils::Error unzipCmd(const std::string& path);
utils::Error md5sumCmd(const std::string& path);

// Runs one command mode: the default public resolver goes into DOT_NAMESERVER when it is
// empty, then the handler; prints its error or "Done!" and ends the process with status 0.
[[noreturn]] void RunCommandMode(const std::string& name, const std::string& value);

}  // namespace agent::boot
