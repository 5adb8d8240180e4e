/*
 * Appends log lines to one file under a mutex and tracks the file's size. When a line would take a
 * non-empty file past maxBytes, the file is first renamed with a time stamp and then reopened.
 * Each rotation marks the shared Mill as pending and wakes its thread. That thread deletes stamped
 * backups beyond the count or age limits and gzips the rest.
 */
#include "log/rotating_file_writer.hpp"

#include <pthread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "log/write_all.hpp"

namespace agent::log {
namespace fs = std::filesystem;

namespace {

// Milliseconds are added so that two rotations within one second still get distinct names, and
// dashes take the place of colons in the time part.
std::string StampNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ".%03lld", static_cast<long long>(ms));
  return buf;
}

// Parses the time stamp that rotation put into a backup's name.
bool ParseStamp(const std::string& text, std::time_t& out) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H-%M-%S", &tm);
  // Requires the millisecond dot right after the seconds, so names without a StampNow stamp are
  // not taken for backups.
  if (end == nullptr || *end != '.') return false;
  tm.tm_isdst = -1;
  out = mktime(&tm);
  return out != -1;
}

// Compresses into a .part file that is renamed only once complete, so an interrupted run never
// leaves a truncated .gz under the final name. The source is deleted only after that rename
// succeeds.
bool GzipFile(const fs::path& from, const fs::path& to) {
  fs::path part = to;
  part += ".part";
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  gzFile out = gzopen(part.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char buf[64 * 1024];
  bool ok = true;
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) fs::rename(part, to, ec);
  if (!ok || ec) {
    fs::remove(part, ec);
    return false;
  }
  fs::remove(from, ec);
  return true;
}

struct Backup {
  fs::path path;
  std::time_t stamp;
  bool compressed;
};

void MillOnce(const fs::path& logPath, const RotatingFileWriter::Limits& limits) {
  std::string stem = logPath.stem().string() + "-";
  std::string ext = logPath.extension().string();
  fs::path dir = logPath.parent_path().empty() ? fs::path(".") : logPath.parent_path();
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(dir, ec)) {
    std::string name = de.path().filename().string();
    if (!name.starts_with(stem)) continue;
    bool compressed = name.ends_with(ext + ".gz");
    if (!compressed && !name.ends_with(ext)) continue;
    std::time_t stamp;
    if (!ParseStamp(name.substr(stem.size()), stamp)) continue;
    backups.push_back({de.path(), stamp, compressed});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  // With the default maxAge of 336 hours, the cutoff is 1,209,600 seconds before now.
  std::time_t cutoff = std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(limits.maxAge).count();
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    // Backups are sorted newest first, so with maxBackups 3 and five backups, indexes 3 and 4 (the
    // two oldest) are removed, as is any kept one older than the cutoff.
    if (static_cast<int>(i) >= limits.maxBackups || b.stamp < cutoff) {
      fs::remove(b.path, ec);
      continue;
    }
    if (!b.compressed) {
      fs::path gz = b.path;
      gz += ".gz";
      // A failed compression leaves the plain backup in place, and the next run finds it and tries
      // again.
      GzipFile(b.path, gz);
    }
  }
}

}  // namespace

// Compression and clean-up run on one thread per writer so a rotation never holds up
// the task that happened to log the line that crossed the limit.
struct RotatingFileWriter::Mill {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool busy = false;
  bool stop = false;
  std::thread thread;
};

RotatingFileWriter::RotatingFileWriter(std::string path, Limits limits)
    : mill_(std::make_unique<Mill>()), path_(std::move(path)), limits_(limits) {
  Mill& mill = *mill_;
  mill.thread = std::thread([&mill, path = path_, limits = limits_] {
    pthread_setname_np(pthread_self(), "log-rotate");
    std::unique_lock lock(mill.mu);
    for (;;) {
      mill.cv.wait(lock, [&] { return mill.pending || mill.stop; });
      // A request that arrived before the stop still gets its run before the thread ends.
      if (mill.stop && !mill.pending) return;
      mill.pending = false;
      mill.busy = true;
      // The run is done unlocked, so StartMill, called while a writer holds mu_, only waits
      // briefly. A request made meanwhile sets pending again and causes one more run.
      lock.unlock();
      MillOnce(path, limits);
      lock.lock();
      mill.busy = false;
      mill.cv.notify_all();
    }
  });
}

RotatingFileWriter::~RotatingFileWriter() {
  Mill& mill = *mill_;
  {
    std::lock_guard lock(mill.mu);
    mill.stop = true;
  }
  mill.cv.notify_all();
  if (mill.thread.joinable()) mill.thread.join();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileWriter::StartMill() {
  Mill& mill = *mill_;
  {
    std::lock_guard lock(mill.mu);
    mill.pending = true;
  }
  mill.cv.notify_all();
}

void RotatingFileWriter::WaitIdle() {
  Mill& mill = *mill_;
  std::unique_lock lock(mill.mu);
  mill.cv.wait(lock, [&] { return !mill.pending && !mill.busy; });
}

bool RotatingFileWriter::OpenLocked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st{};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

bool RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  fs::path p(path_);
  fs::path rotated = p.parent_path() / (p.stem().string() + "-" + StampNow() + p.extension().string());
  std::error_code ec;
  // A failed rename is not reported: the same file is reopened with its full size, so the next
  // write tries to rotate again.
  fs::rename(p, rotated, ec);
  bool opened = OpenLocked();
  StartMill();
  return opened;
}

bool RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 && !OpenLocked()) return false;
  // The size_ > 0 test lets an oversized line go into an empty file instead of rotating empty
  // files. For example, with 100 bytes left below maxBytes, a 200-byte line first triggers a
  // rotation, then lands in the new file.
  if (size_ > 0 && size_ + line.size() > limits_.maxBytes && !RotateLocked()) return false;
  bool ok = WriteAll(fd_, line);
  if (ok) size_ += line.size();
  return ok;
}

}  // namespace agent::log
