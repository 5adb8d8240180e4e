// A time server on a free loopback UDP port that answers SNTP requests with a time of the
// test's choosing (the machine's own by default), or stays silent. It counts the requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback_udp.hpp"

namespace agent::testing {

class SntpServer {
 public:
  // `ahead`: how far the served time is ahead of the machine's clock.
  explicit SntpServer(bool answers = true, std::chrono::seconds ahead = std::chrono::seconds(0))
      : answers_(answers), ahead_(ahead) {
    fd_ = BindLoopbackUdp(port_, "sntp server");
    thread_ = std::thread([this] { Serve(); });
  }
  ~SntpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }
  // The time the server hands out now.
  std::chrono::system_clock::time_point Served() const { return std::chrono::system_clock::now() + ahead_; }

 private:
  static void Stamp(unsigned char* p, std::chrono::system_clock::time_point t) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::uint64_t v = static_cast<std::uint64_t>(micros / 1'000'000 + 2'208'988'800LL) << 32 |
                      (static_cast<std::uint64_t>(micros % 1'000'000) << 32) / 1'000'000;
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
  }
  void Serve() {
    unsigned char buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 48) continue;
      ++requests_;
      if (!answers_) continue;
      unsigned char out[48] = {};
      out[0] = 0x24;  // version 4, server
      out[1] = 2;     // stratum
      std::copy(buf + 40, buf + 48, out + 24);  // originate = the request's transmit time
      Stamp(out + 32, Served());
      Stamp(out + 40, Served());
      ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
  bool answers_;
  std::chrono::seconds ahead_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace agent::testing
