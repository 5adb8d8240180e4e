// Writes a whole file at once: created with the mode (less the umask) or truncated.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace agent::utils {

Error WriteFile(const std::string& path, std::string_view content, mode_t mode = 0666);

}  // namespace agent::utils
