// The cipher of the configuration files: AES-128 in CFB mode with 128-bit feedback,
// the key also serving as IV, one key stream over the whole file, no header or padding.
// The output matches `openssl enc -aes-128-cfb -K <key hex> -iv <key hex>`.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace agent::utils {

// The 16-character key: the environment variable AGENT_CONFIG_KEY, else the file
// "config.key" in the agent directory (one trailing line break allowed).
Result<std::string> ConfigKey();
// Checks a key's form: exactly 16 bytes.
Error CheckConfigKey(std::string_view key);

Error EncryptFile(const std::string& source, const std::string& destination);
Error DecryptFile(const std::string& source, const std::string& destination);

// The same cipher over bytes in memory, so decrypted configuration never touches the disk.
Result<std::string> EncryptBytes(std::string_view plain, std::string_view key);
Result<std::string> DecryptBytes(std::string_view cipher, std::string_view key);

// Encrypts `plain` and writes it to `destination` (mode 0666) without any plain copy.
Error EncryptToFile(std::string_view plain, const std::string& destination);
// Reads and decrypts a whole file into memory. A missing file is an error.
Result<std::string> DecryptFromFile(const std::string& source);

}  // namespace agent::utils
