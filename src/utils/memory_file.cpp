#include "utils/memory_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include "log/write_all.hpp"

namespace agent::utils {

Result<std::string> MemoryFile(const std::string& name, std::string_view content) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("memfd_create " + name));
  if (!log::WriteAll(fd, content)) {
    Error e = Error::FromErrno("write " + name);
    ::close(fd);
    return Fail(e);
  }
  // The descriptor stays open: the path is valid as long as the process lives.
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace agent::utils
