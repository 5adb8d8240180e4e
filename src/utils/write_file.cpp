/*
 * Opens the file, creating or truncating it, writes all the content, closes it, and returns the
 * first error met.
 */
#include "utils/write_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "log/write_all.hpp"

namespace agent::utils {

Error WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open " + path);
  Error err;
  if (!log::WriteAll(fd, content)) err = Error::FromErrno("write " + path);
  // A close error is reported only when the write succeeded, since a failed close can mean data
  // was not stored.
  if (::close(fd) != 0 && !err) err = Error::FromErrno("close " + path);
  return err;
}

}  // namespace agent::utils
