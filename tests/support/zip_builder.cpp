/*
 * Writes a ZIP through libzip, adding each entry as a directory or as a file read from its
 * content, and storing its full Unix mode in the external attributes.
 */
#include "support/zip_builder.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace agent::testing {

void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index;
    if (S_ISDIR(e.mode)) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0 the buffer is not copied; zip_close reads it, so entries must outlive that
      // call.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(z));
    // The Unix mode sits in the high 16 bits: S_IFLNK|0777, that is 0120777, becomes 0xA1FF0000.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

}  // namespace agent::testing
