/*
 * Encodes bytes as padded base64 through OpenSSL's EVP_EncodeBlock.
 */
#include "utils/base64.hpp"

#include <openssl/evp.h>

namespace agent::utils {

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes: 4 bytes give 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace agent::utils
