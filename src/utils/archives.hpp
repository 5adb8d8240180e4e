// Unpacking ZIP archives.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace agent::utils {

// Unpacks every entry of the archive into dir, in central-directory order: directories
// with their stored permission bits, regular files with 0666 (less the umask), symbolic
// links with their stored target text. An entry that would land outside dir, also by
// passing through a symbolic link unpacked or found there, stops the unpacking with an error.
Error UnzipFile(const std::string& archive, const std::string& dir);

}  // namespace agent::utils
