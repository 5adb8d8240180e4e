// Writes a whole buffer to a descriptor, going on after short writes and interruptions.
// Lives in the lowest package so the log writers and the file helpers above share it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace agent::log {

inline bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace agent::log
