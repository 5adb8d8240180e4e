/*
 * Returns the serial from the serial file. When the file cannot be read or holds only line feeds,
 * it makes a serial from a random UUID, tries to store it and returns it either way.
 */
#include "boot/serial_number.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "log/log.hpp"
#include "utils/write_file.hpp"
#include "utils/error.hpp"
#include "utils/uuid.hpp"
#include "utils/text.hpp"

namespace agent::boot {

std::string NewSerialNumber(const std::string& vendorCode) {
  const std::string text = utils::NewUuid();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 of a fresh UUID text; only the first six digest bytes are used, which gives twelve hex
  // digits.
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string serial = "32_" + vendorCode + "_" + utils::HexLower(digest, 6) + "-DISKSN";
  // Upper-casing also covers the vendor code, so vendor "ab" yields "32_AB_<12 HEX>-DISKSN".
  return utils::ToUpper(serial);
}

std::string FixSerialNumber(const std::string& serialFile, const std::string& vendorCode) {
  std::string content;
  utils::Error readErr;
  {
    std::ifstream in(serialFile, std::ios::binary);
    if (in) {
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      readErr = utils::Error::FromErrno("open " + serialFile);
    }
  }
  std::string serial = content;
  // Every line feed is removed, not only trailing ones, so "A\nB\n" reads as "AB".
  std::erase(serial, '\n');
  // A file holding only line feeds counts as empty and is replaced.
  if (!readErr && !serial.empty()) return serial;

  log::Error("read sn file failed, err is ", readErr, content);
  serial = NewSerialNumber(vendorCode);
  // A write failure is only logged and the new serial is still returned, so the next start makes a
  // different one.
  if (utils::Error writeErr = utils::WriteFile(serialFile, serial)) log::Error("fail to WriteFile:", writeErr);
  return serial;
}

}  // namespace agent::boot
