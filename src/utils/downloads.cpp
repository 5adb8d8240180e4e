/*
 * Streams HTTP downloads either to a file or to a temporary ZIP that is checked and unpacked, and
 * provides the crash-safe file steps used around them. Down2File and Down2Dir each pass a BodySink
 * whose open callback creates the destination. Each one owns the sink's descriptor through a scope
 * guard that closes it, and Down2Dir's guard also unlinks the temporary file. DownloadUrl applies
 * the IPv6-only rewrite before every transfer. CopyFile, RenameDurably and SyncDirOf pair an fsync
 * of the data with an fsync of the directory, so a rename survives a power cut.
 */
#include "utils/downloads.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "log/log.hpp"
#include "log/write_all.hpp"
#include "utils/archives.hpp"
#include "utils/checksums.hpp"
#include "utils/download_settings.hpp"
#include "utils/http_client.hpp"
#include "utils/env.hpp"
#include "utils/url.hpp"

namespace agent::utils {

namespace {

Result<int> OpenDestination(const std::string& path) {
  // O_TRUNC discards any earlier content; the 0666 mode is narrowed by the umask, and Down2File
  // sets 0777 once the body is complete.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::FromErrno("open " + path));
  return fd;
}

struct FdCloser {
  // Holds a reference, so it closes whatever sink.fd holds at the end of the scope, including a
  // descriptor that the sink opened later.
  int& fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Downloads in IPv6-only mode go to the "v6-" name of their host.
std::string DownloadUrl(const std::string& url) {
  if (OnlyIpv6()) {
    // When the URL cannot be parsed, it is used unchanged.
    if (auto v6 = makeIpv6Domain(url)) return *v6;
  }
  return url;
}

}  // namespace

std::string StagingDirectory() {
  std::string dir = Getenv("TMPDIR");
  if (!dir.empty()) return dir;
  struct stat st{};
  if (::stat("/data/local/tmp", &st) == 0 && S_ISDIR(st.st_mode)) return "/data/local/tmp";  // Android
  return "/tmp";
}

Result<int> CreateTempArchive(std::string& path) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string dir = StagingDirectory();
  // O_EXCL makes a name clash fail with EEXIST, and the loop then tries a new name; it gives up on
  // any other error or once attempt reaches 100, after 101 tries.
  for (int attempt = 0;; ++attempt) {
    unsigned char random[10];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return Fail(Error("创建临时文件失败", Error::FromErrno("getrandom")));
    std::string name = dir + "/tempfile-";
    // Each random byte is taken modulo 62 to pick a character: byte 200 gives 200 - 186 = 14, the
    // letter o.
    for (unsigned char r : random) name += kChars[r % kChars.size()];
    name += ".zip";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = name;
      return fd;
    }
    if (errno != EEXIST || attempt >= 100) return Fail(Error("创建临时文件失败", Error::FromErrno("open " + name)));
  }
}

Result<std::string> makeIpv6Domain(const std::string& url) {
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  // Because a host that already starts with "v6-" is returned unchanged, applying the rewrite
  // twice does no harm.
  if (u->host.empty() || u->host.starts_with("v6-") || IsAddress(u->host)) return url;
  // Only the host changes: the rest of the text stays as it was written.
  const auto hostAt = url.find(u->host, url.find("://") + 3 + (u->userinfo.empty() ? 0 : u->userinfo.size() + 1));
  return url.substr(0, hostAt) + "v6-" + url.substr(hostAt);
}

Error Down2File(const std::string& path, const std::string& url, const std::string& md5) {
  BodySink sink;
  sink.open = [&path] { return OpenDestination(path); };
  FdCloser closer{sink.fd};
  TransferOutcome got = TransferToSink({.url = DownloadUrl(url)}, sink);
  // Failures are checked in this order: the request itself, then a status other than 200, then a
  // write failure of the sink.
  if (got.sendErr) return got.sendErr;
  if (got.status != 200) return Error("download failed");
  if (got.sinkErr) return got.sinkErr;
  ::fchmod(sink.fd, 0777);
  if (!md5.empty()) {
    if (Error e = verifyMD5(path, md5)) return e;
  }
  return Error();
}

Error Down2Dir(const std::string& dir, const std::string& url, const std::string& md5) {
  std::string tempPath;
  BodySink sink;
  sink.open = [&tempPath]() { return CreateTempArchive(tempPath); };
  struct Cleanup {
    int& fd;
    std::string& path;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{sink.fd, tempPath};

  TransferOutcome got = TransferToSink({.url = DownloadUrl(url), .total = std::chrono::seconds(30)}, sink);
  if (got.sendErr) return Error("请求失败", got.sendErr);
  if (got.status != 200) return Error("下载失败，状态码: " + std::to_string(got.status));
  if (got.sinkErr) {
    if (tempPath.empty()) return got.sinkErr;  // already names the step
    return Error("写入临时文件失败", got.sinkErr);
  }
  // The archive is flushed before it is checked and unpacked; the Cleanup guard still closes and
  // removes it on every return.
  if (::fsync(sink.fd) != 0) return Error("同步文件失败", Error::FromErrno("sync " + tempPath));
  if (!md5.empty()) {
    if (Error e = verifyMD5(tempPath, md5)) return Error("MD5 校验失败", e);
  }
  if (Error e = UnzipFile(tempPath, dir)) return Error("解压失败", e);
  return Error();
}

Error SyncDirOf(const std::string& path) {
  auto slash = path.rfind('/');
  // The directory part of the path: no slash gives ".", "/x" gives "/", and "a/b/c" gives "a/b".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + dir);
  Error e = ::fsync(fd) == 0 ? Error() : Error::FromErrno("sync " + dir);
  ::close(fd);
  return e;
}

Error RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno("rename " + from + " " + to);
  // The directory of the destination is synced, because the renamed entry appears there.
  return SyncDirOf(to);
}

Error CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  auto fail = [](Error e) {
    log::Error(e.Text());
    return e;
  };
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(Error::FromErrno("open " + src));
  FdCloser inCloser{in};
  // The copy is written beside dst and renamed over it: a cut at any moment leaves either
  // the old file or the whole new one, and a running executable at dst is never written to.
  std::string temp = dst + ".tmp-" + std::to_string(::getpid());
  // The pid in the name keeps two processes copying to the same dst apart; O_TRUNC clears a file
  // left behind by an earlier process with the same pid.
  int out = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return fail(Error::FromErrno("open " + temp));
  FdCloser outCloser{out};
  // Every failure after the temporary file exists removes that file; the FdCloser guards close
  // both descriptors afterwards.
  auto abandon = [&](Error e) {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is retried; any other read error abandons the copy.
      if (errno == EINTR) continue;
      return abandon(Error::FromErrno("read " + src));
    }
    if (n == 0) break;
    if (!log::WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n))))
      return abandon(Error::FromErrno("write " + dst));
  }
  // The mode is set on the temporary file, so dst already has it when the rename makes it appear.
  if (::fchmod(out, mode) != 0) return abandon(Error::FromErrno("chmod " + dst));
  if (::fsync(out) != 0) return abandon(Error::FromErrno("sync " + dst));
  if (::rename(temp.c_str(), dst.c_str()) != 0) return abandon(Error::FromErrno("rename " + temp + " " + dst));
  // After the rename the copy is in place, so a failed directory sync is reported but the file is
  // kept.
  if (Error e = SyncDirOf(dst)) return fail(e);
  return Error();
}

}  // namespace agent::utils
