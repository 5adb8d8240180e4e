// A listening Unix socket for tests that play the peer of the agent's local messages.
#pragma once

#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace agent::testing {

class UnixListener {
 public:
  explicit UnixListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~UnixListener() { ::close(fd_); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  // The raw bytes of the next connection.
  std::string ReadAll() { return ReadAndClose(Accept()); }
  // As ReadAll, or nullopt when nobody connects within the time.
  std::optional<std::string> ReadAllWithin(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) != 1) return std::nullopt;
    return ReadAll();
  }

 private:
  static std::string ReadAndClose(int c) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(c);
    return text;
  }
  int fd_;
};

}  // namespace agent::testing
