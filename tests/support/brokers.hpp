// Real brokers for tests, from Debian's packages, on free loopback ports with certificates
// made for the test run: mosquitto (TLS and a password) and rabbitmq-server (TLS with a
// client certificate required). They stop when the objects go.
#pragma once

#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "utils/command.hpp"

namespace agent::testing {

int FreePort();

// A CA, a server certificate (by default for localhost and 127.0.0.1) and a client
// certificate, as world-readable files (the brokers run as their own users).
struct TestPki {
  explicit TestPki(const std::string& dir, const std::string& serverCommonName = "localhost",
                   const std::string& serverAltNames = "DNS:localhost,IP:127.0.0.1");
  std::string ca, serverCert, serverKey, clientCert, clientKey;
};

class Mosquitto {
 public:
  Mosquitto(const TestPki& pki, const std::string& dir, const std::string& user, const std::string& password);
  ~Mosquitto();
  void Start();
  void Stop();
  // Freezes the broker (SIGSTOP): connections stay open and nothing answers, as behind a
  // link that died silently. Resume lets it go on.
  void Pause();
  void Resume();
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<utils::Command> process_;
};

class RabbitMq {
 public:
  RabbitMq(const TestPki& pki, const std::string& dir, const std::string& user, const std::string& password);
  ~RabbitMq();
  void Start();  // returns once the broker accepts connections
  void Stop();
  int port() const { return port_; }
  // rabbitmqctl against this node; its standard output.
  std::string Ctl(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> Env() const;
  std::string dir_;
  int port_;
  int distPort_;
  std::string node_;
  std::unique_ptr<utils::Command> process_;
};

}  // namespace agent::testing
