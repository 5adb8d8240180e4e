/*
 * Runs a minimal DNS responder for tests on a background thread. Serve polls the loopback UDP
 * socket in 50 ms slices so it sees the destructor's stop flag. For each query it reads the
 * question name in lower case and echoes the header and question back as a response. A known name
 * asked with type 1 gets one answer record; an unknown name gets the no-such-name code.
 */
#include "support/dns_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "support/loopback_udp.hpp"

namespace agent::testing {

DnsServer::DnsServer(std::map<std::string, std::string> names) : names_(std::move(names)) {
  fd_ = BindLoopbackUdp(port_, "dns server");
  thread_ = std::thread([this] { Serve(); });
}

DnsServer::~DnsServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string DnsServer::Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsServer::Serve() {
  std::vector<unsigned char> buf(1500);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // Anything shorter than the 12-byte header is ignored and not counted.
    if (n < 12) continue;
    ++queries_;
    // The question: labels up to the root, then type and class.
    std::size_t pos = 12;
    std::string name;
    while (pos < static_cast<std::size_t>(n) && buf[pos] != 0) {
      std::size_t l = buf[pos++];
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < l && pos < static_cast<std::size_t>(n); ++i)
        name += static_cast<char>(std::tolower(buf[pos++]));
    }
    // Skips the zero byte that ends the name.
    pos += 1;
    // The question needs 4 more bytes for type and class, or the datagram is dropped unanswered.
    if (pos + 4 > static_cast<std::size_t>(n)) continue;
    int qtype = (buf[pos] << 8) | buf[pos + 1];
    std::size_t questionEnd = pos + 4;
    std::vector<unsigned char> out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(questionEnd));
    out[2] = 0x81;  // response, recursion desired
    out[3] = 0x80;  // recursion available, no error
    // The question count from the query is kept and all other record counts are zeroed before any
    // answer is added.
    out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
    auto known = names_.find(name);
    if (known == names_.end()) {
      out[3] |= 3;  // no such name
    } else if (qtype == 1) {
      out[7] = 1;
      unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 0, 0, 0, 0};
      // inet_pton writes the IPv4 address over the last four bytes of the answer record, starting
      // at offset 12.
      inet_pton(AF_INET, known->second.c_str(), answer + 12);
      out.insert(out.end(), answer, answer + sizeof answer);
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace agent::testing
