/*
 * Opens a TCP connection by trying each resolved address in turn, then runs an OpenSSL client
 * handshake over it. The handshake verifies the peer's chain against one root file or the system
 * roots and checks the host name or IP address. A failed handshake is sorted into the untrusted,
 * name-mismatch and client-refused codes, or into a plain error. Sockets, contexts and
 * certificates are held in guards, so every early return frees them. ProbeTls and
 * CertificateDaysLeft measure a certificate's notAfter with the same whole-day difference from
 * now.
 */
#include "check/tls_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace agent::check {

namespace {

// Closes the descriptor it holds on destruction, unless Release has handed it out.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

std::string Where(const std::string& host, int port) { return host + ":" + std::to_string(port); }

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  // An empty error queue after a failed handshake is read as the peer closing the connection.
  if (e == 0) return "the peer ended the handshake";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Whole days from now to notAfter, with the remaining seconds dropped: 1 day 23 hours gives 1, and
// an expired certificate gives a negative count. A time that cannot be compared gives 0.
long DaysUntil(const ASN1_TIME* notAfter) {
  int days = 0, seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1) return 0;
  return days;
}

// Waits for the socket to become ready for `events` within the limit.
bool Ready(int fd, short events, std::chrono::seconds timeout) {
  pollfd p{fd, events, 0};
  int rc;
  // Retries when a signal interrupts the wait, each time with the full timeout again. A positive
  // result also covers an error or hang-up on the socket, which the caller reads from SO_ERROR.
  do rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace

utils::Result<int> ConnectTcp(const std::string& host, int port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // With no family in the hints, both IPv4 and IPv6 addresses may come back, and they are tried in
  // the order returned.
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return utils::Fail(utils::Error("cannot resolve " + host + ": " + ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  // Only the last address's failure is kept for the message; with an empty list it stays "no
  // address".
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking so that the connect below can be bounded by the timeout.
    FdGuard s{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol)};
    if (s.fd < 0) continue;
    // A connect that completes at once skips the wait; EINPROGRESS means it continues in the
    // background and is settled by the poll below.
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      if (!Ready(s.fd, POLLOUT, timeout)) {
        last = "no answer within " + std::to_string(timeout.count()) + " s";
        continue;
      }
      // Writability alone does not mean success: SO_ERROR holds the outcome of the background
      // connect, for example ECONNREFUSED.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    }
    // Blocking from here on, every read and write under the same limit.
    ::fcntl(s.fd, F_SETFL, 0);
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The caller now owns the descriptor and must close it; the socket of each failed address was
    // closed by its guard.
    return s.Release();
  }
  return utils::Fail(utils::Error("cannot connect to " + Where(host, port) + ": " + last));
}

utils::Result<long> ProbeTls(const TlsTarget& t) {
  auto fd = ConnectTcp(t.host, t.port, t.timeout);
  if (!fd) return utils::Fail(fd.error());
  FdGuard socket{*fd};
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return utils::Fail(utils::Error("tls: " + OpenSslError()));
  // SSL_VERIFY_PEER makes the handshake itself fail on a chain that does not verify, so the verify
  // result read after a failure explains it.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const bool rootsLoaded = t.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                                            : SSL_CTX_load_verify_locations(ctx.get(), t.caFile.c_str(), nullptr) == 1;
  if (!rootsLoaded) return utils::Fail(utils::Error("cannot read the trusted root " + t.caFile, kTlsUntrusted));
  if (!t.certFile.empty()) {
    // The chain, then the key, then their match are checked in that order; the first failure stops
    // the rest.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), t.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), t.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
      return utils::Fail(utils::Error("client certificate " + t.certFile + " or key " + t.keyFile +
                                          " cannot be used: " + OpenSslError(),
                                      kTlsClientRefused));
  }
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), socket.fd);
  // SNI tells the server which name is wanted; the name the certificate must match is set
  // separately below.
  SSL_set_tlsext_host_name(ssl.get(), t.host.c_str());
  // The name (or address) the certificate must be made out to.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // set1_ip_asc succeeds only for a literal IPv4 or IPv6 address, which is then matched against
  // the certificate's IP entries; any other host is matched as a DNS name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) != 1) SSL_set1_host(ssl.get(), t.host.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    // Name mismatches are told apart first. Any other verify error means untrusted, and X509_V_OK
    // means the handshake failed for another reason, such as a protocol or client-certificate
    // refusal.
    const long verified = SSL_get_verify_result(ssl.get());
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return utils::Fail(utils::Error("certificate not made out to " + t.host, kTlsNameMismatch));
    if (verified != X509_V_OK)
      return utils::Fail(utils::Error(std::string("untrusted certificate: ") + X509_verify_cert_error_string(verified),
                                      kTlsUntrusted));
    return utils::Fail(utils::Error("tls handshake with " + Where(t.host, t.port) + " failed: " + OpenSslError()));
  }
  std::unique_ptr<X509, void (*)(X509*)> peer(SSL_get1_peer_certificate(ssl.get()), X509_free);
  // A handshake without a peer certificate reports 0 days.
  const long days = peer ? DaysUntil(X509_get0_notAfter(peer.get())) : 0;
  // Sends the close notice without waiting for the peer's reply; the guard then closes the socket.
  SSL_shutdown(ssl.get());
  return days;
}

utils::Result<long> CertificateDaysLeft(const std::string& pemFile) {
  // The "e" mode is the glibc flag that sets close-on-exec on the stream.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(pemFile.c_str(), "re"), std::fclose);
  if (!f) return utils::Fail(utils::Error::FromErrno("open " + pemFile));
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return utils::Fail(utils::Error(pemFile + " holds no PEM certificate"));
  // Only the first certificate in the file is read.
  return DaysUntil(X509_get0_notAfter(cert.get()));
}

}  // namespace agent::check
