// The platform's services for a test suite: mosquitto (TLS, password), rabbitmq-server (TLS,
// client certificate) and a signed HTTPS discovery stand-in announcing both under brokerHost,
// with a worker configuration that uses them.
#pragma once

#include <filesystem>
#include <string>

#include "support/agent_sandbox.hpp"
#include "support/brokers.hpp"
#include "support/discovery_server.hpp"
#include "support/temp_dir.hpp"

namespace agent::testing {

inline const std::string kMqUser = "agentmq";
inline const std::string kMqPass = "mq-secret-pw";
inline const std::string kMqttPass = "mqtt-pass-16char";
inline const std::string kSignKey = "k2345678901234567890";
inline const std::string kSignText = "t234567890";

struct TestPlatform {
  // The server certificate carries serverCommonName and serverAltNames; brokerHost is how
  // discovery (and the worker's configuration) names every service.
  explicit TestPlatform(const std::string& brokerHost = "localhost", const std::string& serverCommonName = "localhost",
                        const std::string& serverAltNames = "DNS:localhost,IP:127.0.0.1")
      : host(brokerHost),
        pki(Made(dir.path()), serverCommonName, serverAltNames),
        mosquitto(pki, Made(dir.path() + "/mosquitto"), "agent", kMqttPass),
        rabbit(pki, Made(dir.path() + "/rabbit"), kMqUser, kMqPass),
        discovery(pki.serverCert, pki.serverKey, kSignKey, kSignText) {
    mosquitto.Start();
    rabbit.Start();
    discovery.SetAnswer(R"({"code":200,"data":{"rmq":{"master":[{"node":"rabbit@test","host":")" + host +
                        R"(","port":)" + std::to_string(rabbit.port()) + R"(}]},"mqtt":{"master":[{"host":")" + host +
                        ":" + std::to_string(mosquitto.port()) + R"("}]}}})");
  }

  // A worker of serial number sn using these brokers and this discovery.
  void WriteWorkerConfig(const AgentSandbox& sandbox, const std::string& sn) const {
    sandbox.WriteConfig("prod.yaml", "snFile: .deviceID\nsock: {agent: agent.sock, agentDeamon: agentDeamon.sock}\n"
                                     "discovery: {saas: 'https://" + host + ":" + std::to_string(discovery.Port()) +
                                     "', key: " + kSignKey + ", text: " + kSignText + "}\nhttps: {ca: " + pki.ca + "}\n"
                                     "mq: {protocol: amqps, user: " + kMqUser + ", passwd: " + kMqPass + ", ca: " +
                                     pki.ca + ", cert: " + pki.clientCert + ", key: " + pki.clientKey + "}\n"
                                     "mqtt: {passwd: " + kMqttPass + ", ca: " + pki.ca + "}\n");
    sandbox.WriteConfig("vendor.yaml", "info: {mode: x86, vendor: TEST, pipe: small, organization: ORG1}\n");
    WriteFile(sandbox.path(".deviceID"), sn);
  }

  std::string host;
  TempDir dir;
  TestPki pki;
  Mosquitto mosquitto;
  RabbitMq rabbit;
  DiscoveryServer discovery;

 private:
  static std::string Made(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
  }
};

}  // namespace agent::testing
