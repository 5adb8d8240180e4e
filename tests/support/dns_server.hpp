// A tiny DNS server on a free loopback UDP port that knows only the names it is given
// (A records); every other name is answered "no such name". It counts the queries it saw.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace agent::testing {

class DnsServer {
 public:
  explicit DnsServer(std::map<std::string, std::string> names);  // name -> IPv4 address
  ~DnsServer();
  // "127.0.0.1:<port>", as DOT_NAMESERVER takes it.
  std::string Endpoint() const;
  int Queries() const { return queries_.load(); }

 private:
  void Serve();
  std::map<std::string, std::string> names_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace agent::testing
