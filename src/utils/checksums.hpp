// MD5 sums of files, as 32 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace agent::utils {

Result<std::string> Md5SumFile(const std::string& path);

// Lower-case hex of the SHA-256 digest of the bytes.
std::string Sha256Hex(std::string_view bytes);

// Compares the file's sum with `expected` without regard to letter case:
// "MD5 sum mismatch" when they differ.
Error verifyMD5(const std::string& path, const std::string& expected);

}  // namespace agent::utils
