// Builds ZIP archives entry by entry, with the Unix mode bits that mark directories and
// symbolic links, so a test can make exactly the archive that shows a fault.
#pragma once

#include <string>
#include <vector>

namespace agent::testing {

struct ZipEntry {
  std::string name;
  std::string content;  // the link target for links
  unsigned mode;        // full Unix mode: S_IFREG|0644, S_IFDIR|0750, S_IFLNK|0777
};

void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace agent::testing
