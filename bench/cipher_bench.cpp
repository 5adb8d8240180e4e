// Encrypts or decrypts one file with the configuration cipher, for timing against
// `openssl enc`. Usage: cipher_bench enc|dec <in> <out>  (key from AGENT_CONFIG_KEY)
#include <cstdio>
#include <cstring>

#include "utils/file_cipher.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s enc|dec <in> <out>\n", argv[0]);
    return 2;
  }
  bool enc = std::strcmp(argv[1], "enc") == 0;
  auto err = enc ? agent::utils::EncryptFile(argv[2], argv[3]) : agent::utils::DecryptFile(argv[2], argv[3]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
