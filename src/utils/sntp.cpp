/*
 * Measures the local clock's offset with one SNTP exchange. It resolves the server, sends a
 * 48-byte client packet over a connected UDP socket to the first address found, and waits until
 * the deadline for the reply that echoes its transmit stamp. It then checks the reply's mode,
 * stratum and leap bits and combines the four timestamps into the offset. The helpers convert
 * between system_clock and 64-bit big-endian NTP stamps. Fd and AddrInfoFree release the socket
 * and the lookup result on every return path.
 */
#include "utils/sntp.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace agent::utils {

namespace {

using SysDuration = std::chrono::system_clock::duration;

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr std::int64_t kNtpToUnix = 2'208'988'800LL;
// An NTP header without extension fields; shorter replies are skipped.
constexpr std::size_t kPacketSize = 48;

struct Endpoint {
  std::string host;
  std::string port = "123";
};

// Brackets mark an IPv6 host whose port follows "]:", exactly one colon splits host from port, and
// more colons mean a bare IPv6 address on port 123: "[::1]:1230" gives "::1" and "1230", while
// "fe80::1" stays whole.
Endpoint SplitServer(const std::string& server) {
  Endpoint e;
  if (server.starts_with("[")) {
    auto close = server.find(']');
    // Without a closing bracket the host is everything after "[".
    e.host = server.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':')
      e.port = server.substr(close + 2);
    return e;
  }
  if (std::count(server.begin(), server.end(), ':') == 1) {
    auto colon = server.find(':');
    e.host = server.substr(0, colon);
    e.port = server.substr(colon + 1);
    return e;
  }
  e.host = server;  // a name, an IPv4 address or a bare IPv6 address
  return e;
}

// NTP time stamps: 32 bits of seconds since 1900 and 32 bits of fraction. Seconds below
// 2^31 belong to the era that starts in 2036.
std::uint64_t ToNtp(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::int64_t seconds = micros / 1'000'000 + kNtpToUnix;
  // Microseconds become a 32-bit binary fraction: 500000 µs gives (500000 << 32) / 1000000 = 2^31.
  const std::uint64_t fraction = (static_cast<std::uint64_t>(micros % 1'000'000) << 32) / 1'000'000;
  // Only the low 32 bits of the seconds are kept, so times from 2036 on wrap into the next era.
  return (static_cast<std::uint64_t>(seconds) & 0xffffffffULL) << 32 | fraction;
}

std::chrono::system_clock::time_point FromNtp(std::uint64_t ntp) {
  std::int64_t seconds = static_cast<std::int64_t>(ntp >> 32);
  // Adding 2^32 to seconds below 2^31 decodes a wrapped stamp into the era that starts in 2036.
  if (seconds < 0x80000000LL) seconds += 0x100000000LL;
  // The product stays below 2^64, because the fraction is under 2^32: 2^31 turns back into 500000
  // µs.
  const std::int64_t micros = static_cast<std::int64_t>(((ntp & 0xffffffffULL) * 1'000'000) >> 32);
  return std::chrono::system_clock::time_point{
      std::chrono::duration_cast<SysDuration>(std::chrono::seconds(seconds - kNtpToUnix) + std::chrono::microseconds(micros))};
}

// NTP stamps travel big-endian, most significant byte first.
std::uint64_t ReadStamp(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void WriteStamp(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<SysDuration> QueryClockOffset(const std::string& server, Duration timeout) {
  const Endpoint endpoint = SplitServer(server);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found); rc != 0)
    return Fail(Error("lookup " + endpoint.host + ": " + ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  Fd sock;
  // Only the first address the lookup returns is tried.
  sock.fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return Fail(Error::FromErrno("socket"));
  // Connecting a UDP socket fixes the peer, so send needs no address and recv only takes datagrams
  // from that server.
  if (::connect(sock.fd, found->ai_addr, found->ai_addrlen) != 0) return Fail(Error::FromErrno("dial udp " + server));

  std::array<unsigned char, kPacketSize> request{};
  request[0] = 0x23;  // no leap warning, version 4, client
  const std::uint64_t sent = ToNtp(Now());
  WriteStamp(&request[40], sent);
  // t1 is decoded from the stamp that was sent, so it carries the same rounding as the value the
  // server echoes back.
  const auto t1 = FromNtp(sent);
  if (::send(sock.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    return Fail(Error::FromErrno("write udp " + server));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<unsigned char, 512> reply{};
  for (;;) {
    // The wait is recomputed each round, so skipped datagrams and interrupted polls never stretch
    // past the deadline; less than a millisecond left counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error("read udp " + server + ": i/o timeout"));
    pollfd p{sock.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(Error::FromErrno("poll"));
    // poll returning 0 means the time ran out, and the next round reports the timeout.
    if (ready == 0) continue;
    ssize_t n = ::recv(sock.fd, reply.data(), reply.size(), 0);
    if (n < 0) return Fail(Error::FromErrno("read udp " + server));
    // Only an answer to this very request counts: a server copies the request's transmit
    // time into its originate field. Anything else (a late answer, a forgery) is skipped.
    if (static_cast<std::size_t>(n) < kPacketSize || ReadStamp(&reply[24]) != sent) continue;
    break;
  }
  // t4 is read right after the matching reply arrives, before any checks.
  const auto t4 = Now();
  const int mode = reply[0] & 0x7;
  const int stratum = reply[1];
  if (mode != 4 && mode != 5) return Fail(Error("ntp: invalid mode " + std::to_string(mode)));
  if (stratum == 0) return Fail(Error("ntp: kiss of death from " + server));
  if ((reply[0] >> 6) == 3) return Fail(Error("ntp: server clock not synchronised"));
  const std::uint64_t received = ReadStamp(&reply[32]);
  const std::uint64_t transmitted = ReadStamp(&reply[40]);
  if (transmitted == 0) return Fail(Error("ntp: invalid transmit time"));
  const auto t2 = FromNtp(received);
  const auto t3 = FromNtp(transmitted);
  // With t1 = 10.000, t2 = 12.010, t3 = 12.020 and t4 = 10.050 seconds, the result is (2.010 +
  // 1.970) / 2 = 1.990 s: the server is that far ahead.
  return ((t2 - t1) + (t3 - t4)) / 2;
}

}  // namespace agent::utils
