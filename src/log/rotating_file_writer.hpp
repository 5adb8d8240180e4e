// A log file that is rotated when a write would take it past a size limit. Rotated files
// get a time stamp in their name and are gzip-compressed in the background; only the
// newest few are kept, and none older than a given age.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "log/log.hpp"

namespace agent::log {

class RotatingFileWriter : public Writer {
 public:
  struct Limits {
    std::uint64_t maxBytes = 10ull * 1024 * 1024;
    int maxBackups = 3;
    std::chrono::hours maxAge = std::chrono::hours(14 * 24);
  };

  RotatingFileWriter(std::string path, Limits limits);
  ~RotatingFileWriter() override;
  bool Write(std::string_view line) override;

  // Waits until background compression and clean-up have finished (tests, shutdown).
  void WaitIdle();

 private:
  bool OpenLocked();
  bool RotateLocked();
  void StartMill();

  struct Mill;
  std::unique_ptr<Mill> mill_;
  std::string path_;
  Limits limits_;
  std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace agent::log
