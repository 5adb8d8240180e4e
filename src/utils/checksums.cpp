/*
 * Computes digests with OpenSSL's one-shot SHA-256 and the plain MD5 functions, hex-encoding them
 * in lower case with HexLower; verifyMD5 builds on Md5SumFile to compare a file against an
 * expected sum.
 */
#include "utils/checksums.hpp"
#include "utils/text.hpp"

// The plain MD5 functions: the provider machinery behind EVP costs about 2 MB of resident
// memory for a digest that never changes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace agent::utils {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexLower(digest, SHA256_DIGEST_LENGTH);
}

Result<std::string> Md5SumFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  MD5_CTX ctx;
  MD5_Init(&ctx);
  std::vector<unsigned char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is retried; any other read error closes the descriptor and returns the
      // error.
      if (errno == EINTR) continue;
      Error e = Error::FromErrno("read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    MD5_Update(&ctx, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[MD5_DIGEST_LENGTH];
  unsigned int len = MD5_DIGEST_LENGTH;
  MD5_Final(digest, &ctx);
  return HexLower(digest, len);
}

Error verifyMD5(const std::string& path, const std::string& expected) {
  auto sum = Md5SumFile(path);
  if (!sum) return sum.error();
  // Only expected needs lowering, since Md5SumFile already returns lower case: "ABC…" matches
  // "abc…".
  if (*sum != ToLower(expected)) return Error("MD5 sum mismatch");
  return Error();
}

}  // namespace agent::utils
