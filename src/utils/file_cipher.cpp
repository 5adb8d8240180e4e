/*
 * Encrypts and decrypts configuration data with AES-128-CFB, either streamed from file to file or
 * whole in memory. The file entry points first get the key through ConfigKey, which reads the
 * environment variable or else the key file beside the program, and check it with CheckConfigKey.
 * Each entry point sets up a fresh CipherCtx. File-to-file calls then run through Pump, which
 * reads fixed chunks with ReadFull and writes them with WriteAll. Every descriptor is held by Fd,
 * so it is closed on every return path. Because the mode is a stream, ciphertext and plaintext
 * have the same length, and an empty input gives an empty output.
 */
#include "utils/file_cipher.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "log/write_all.hpp"
#include "utils/env.hpp"
#include "utils/host_facts.hpp"

namespace agent::utils {

namespace {

// Chunks only change how often the disk is asked: CFB runs one key stream across them, so
// the output is the same for any size. 64 KiB keeps pace with `openssl enc`.
constexpr std::size_t kChunk = 64 * 1024;

// Owns one OpenSSL cipher context; Setup must succeed before Update, and one context serves one
// direction and one continuous stream.
struct CipherCtx {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};

  // Checks the key first, so the 16 bytes read as both key and IV are known to exist; `encrypt`
  // picks the direction (1 encrypts, 0 decrypts). A null context from a failed allocation is
  // reported here too.
  Error Setup(std::string_view key, bool encrypt) {
    if (Error e = CheckConfigKey(key)) return e;
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, k, k, encrypt ? 1 : 0) != 1)
      return Error("crypto/aes: cannot set up the cipher");
    return Error();
  }
  // CFB is a stream mode: output has the input's length, and chunks continue one key stream.
  bool Update(const unsigned char* in, std::size_t n, unsigned char* out) {
    // False when OpenSSL reports failure or returns a different byte count than it was given,
    // since callers write exactly n bytes from `out`.
    int outLen = 0;
    return EVP_CipherUpdate(ctx.get(), out, &outLen, in, static_cast<int>(n)) == 1 &&
           static_cast<std::size_t>(outLen) == n;
  }
};

// Closes a descriptor when it leaves scope, so early returns release what was opened. Copying is
// deleted so each descriptor is closed once, and a negative value from a failed open is never
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until n bytes are there or the source ends; -1 on a read error.
ssize_t ReadFull(int fd, unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of source: a 10-byte file read with n = 64 returns 10 here, and callers take that as the
    // last piece.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
  return log::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(p), n));
}

// Streams source to destination through the cipher in fixed chunks; memory use does not
// grow with the file.
Error Pump(CipherCtx& cipher, int in, int out, const std::string& source, const std::string& destination) {
  std::vector<unsigned char> chunk(kChunk), crypted(kChunk);
  for (;;) {
    ssize_t n = ReadFull(in, chunk.data(), kChunk);
    if (n < 0) return Error::FromErrno("read " + source);
    if (n == 0) break;
    if (!cipher.Update(chunk.data(), static_cast<std::size_t>(n), crypted.data()))
      return Error("crypto/aes: cipher failed");
    if (!WriteAll(out, crypted.data(), static_cast<std::size_t>(n))) return Error::FromErrno("write " + destination);
    // ReadFull only comes back short at the end of the source, so a short chunk is the last one. A
    // file of exactly 128 KiB ends instead on the third read, which returns 0.
    if (static_cast<std::size_t>(n) < kChunk) break;
  }
  return Error();
}

int CreateDestination(const std::string& destination) {
  // Truncates an existing destination; the mode 0666 is reduced by the process umask.
  return ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

Result<std::string> Transform(std::string_view input, std::string_view key, bool encrypt) {
  CipherCtx cipher;
  if (Error e = cipher.Setup(key, encrypt)) return Fail(e);
  std::string out(input.size(), '\0');
  // Empty input returns an empty string without calling the cipher.
  if (!input.empty() && !cipher.Update(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                                       reinterpret_cast<unsigned char*>(out.data())))
    return Fail(Error("crypto/aes: cipher failed"));
  return out;
}

}  // namespace

Error CheckConfigKey(std::string_view key) {
  // Counts bytes, not characters, so a key with multi-byte UTF-8 characters needs 16 bytes in all.
  if (key.size() != 16)
    return Error("configuration key must be 16 characters, it has " + std::to_string(key.size()));
  return Error();
}

Result<std::string> ConfigKey() {
  std::string key;
  // An empty variable counts as unset and falls through to the key file.
  if (auto env = LookupEnv("AGENT_CONFIG_KEY"); env && !env->empty()) {
    key = *env;
  } else {
    std::string path = JoinPath(GetCurrentDirectory(), "config.key");
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
      return Fail(Error("no configuration key: AGENT_CONFIG_KEY is not set", Error::FromErrno("open " + path)));
    // At most 64 bytes are read; a longer file is cut off here and then fails the 16-byte check.
    char buf[64];
    ssize_t n = ReadFull(fd.get(), reinterpret_cast<unsigned char*>(buf), sizeof buf);
    if (n < 0) return Fail(Error::FromErrno("read " + path));
    key.assign(buf, static_cast<std::size_t>(n));
    // Strips one line ending: "ABCDEFGHIJKLMNOP\r\n" (18 bytes) loses the \n, then the \r, leaving
    // 16.
    if (key.ends_with("\n")) key.pop_back();
    if (key.ends_with("\r")) key.pop_back();
  }
  if (Error e = CheckConfigKey(key)) return Fail(e);
  return key;
}

Result<std::string> EncryptBytes(std::string_view plain, std::string_view key) { return Transform(plain, key, true); }
Result<std::string> DecryptBytes(std::string_view cipher, std::string_view key) {
  return Transform(cipher, key, false);
}

Error EncryptFile(const std::string& source, const std::string& destination) {
  auto key = ConfigKey();
  if (!key) return key.error();
  CipherCtx cipher;
  // The key and cipher are ready before the destination is opened, so a missing or bad key leaves
  // an existing destination untouched.
  if (Error e = cipher.Setup(*key, true)) return e;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::FromErrno("open " + source);
  Fd out(CreateDestination(destination));
  if (out.get() < 0) return Error::FromErrno("open " + destination);
  return Pump(cipher, in.get(), out.get(), source, destination);
}

Error DecryptFile(const std::string& source, const std::string& destination) {
  Fd out(CreateDestination(destination));
  if (out.get() < 0) return Error::FromErrno("open " + destination);
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::FromErrno("open " + source);
  auto key = ConfigKey();
  if (!key) return key.error();
  CipherCtx cipher;
  if (Error e = cipher.Setup(*key, false)) return e;
  return Pump(cipher, in.get(), out.get(), source, destination);
}

Error EncryptToFile(std::string_view plain, const std::string& destination) {
  auto key = ConfigKey();
  if (!key) return key.error();
  // Encryption happens in memory before the destination is created, so a failure here does not
  // truncate it.
  auto crypted = EncryptBytes(plain, *key);
  if (!crypted) return crypted.error();
  Fd out(CreateDestination(destination));
  if (out.get() < 0) return Error::FromErrno("open " + destination);
  if (!WriteAll(out.get(), reinterpret_cast<const unsigned char*>(crypted->data()), crypted->size()))
    return Error::FromErrno("write " + destination);
  return Error();
}

Result<std::string> DecryptFromFile(const std::string& source) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(Error::FromErrno("open " + source));
  std::string data;
  unsigned char buf[4096];
  for (;;) {
    ssize_t n = ReadFull(in.get(), buf, sizeof buf);
    if (n < 0) return Fail(Error::FromErrno("read " + source));
    data.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    // A read shorter than the buffer marks the end of the file.
    if (static_cast<std::size_t>(n) < sizeof buf) break;
  }
  // An empty file decrypts to an empty string without looking up the key.
  if (data.empty()) return data;
  auto key = ConfigKey();
  if (!key) return Fail(key.error());
  return DecryptBytes(data, *key);
}

}  // namespace agent::utils
