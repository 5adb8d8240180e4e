// Reaching a broker step by step for the self-check: a TCP connection with a time limit,
// then a TLS handshake that checks the peer's chain against a trusted root and its name,
// reporting how long the peer's certificate remains valid.
#pragma once

#include <chrono>
#include <string>

#include "utils/error.hpp"

namespace agent::check {

// Error codes of a failed handshake (utils::Error::Code).
inline constexpr int kTlsUntrusted = 1;      // the chain does not lead to the trusted root
inline constexpr int kTlsNameMismatch = 2;   // trusted, but made out to another name
inline constexpr int kTlsClientRefused = 3;  // the client certificate or key cannot be used

struct TlsTarget {
  std::string host;
  int port = 0;
  std::string caFile;    // the only trusted root; system roots when empty
  std::string certFile;  // client certificate, when the peer asks for one
  std::string keyFile;
  std::chrono::seconds timeout{10};
};

// Connects over TCP; the descriptor of the open socket.
utils::Result<int> ConnectTcp(const std::string& host, int port, std::chrono::seconds timeout);

// Connects and completes a TLS handshake; the whole days until the peer's certificate expires.
utils::Result<long> ProbeTls(const TlsTarget& target);

// The whole days until the certificate in a PEM file expires.
utils::Result<long> CertificateDaysLeft(const std::string& pemFile);

}  // namespace agent::check
