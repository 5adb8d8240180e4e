// MD5 sums of files, as 32 lower-case hexadecimal digits.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace agent::utils {

Result<std::string> Md5SumFile(const std::string& path);

// Compares the file's sum with `expected` without regard to letter case:
// "MD5 sum mismatch" when they differ.
Error verifyMD5(const std::string& path, const std::string& expected);

}  // namespace agent::utils
