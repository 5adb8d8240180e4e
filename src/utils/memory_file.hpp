// Data compiled into the executable (trusted roots) handed to libraries that only accept a
// file name, without writing it anywhere: a memory file reached as /proc/self/fd/N.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace agent::utils {

// A path that reads back `content` for the life of the process.
Result<std::string> MemoryFile(const std::string& name, std::string_view content);

}  // namespace agent::utils
