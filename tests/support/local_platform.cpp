// A local stand-in for the platform, for the demo: certificates, mosquitto, rabbitmq-server
// and a signed discovery service on loopback. Writes the settings a worker needs to
// <dir>/platform.yaml, then runs until SIGINT or SIGTERM.
//   local_platform <dir>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/brokers.hpp"
#include "msgq/amqp_link.hpp"
#include "support/discovery_server.hpp"

int main(int argc, char** argv) {
  using namespace agent::testing;
  // Exits with status 2 and a usage line unless exactly one directory argument is given.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = std::filesystem::absolute(argv[1]).string();
  const std::string mqUser = "agentmq", mqPass = "demo-mq-secret", mqttPass = "demo-mqtt-secret";
  const std::string signKey = "demo-key-20-chars-ok", signText = "demotext10";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals are blocked before any broker or server thread starts, so every thread inherits
  // the mask and only the final sigwait receives them. main then returns normally and the
  // destructors stop the brokers.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::filesystem::create_directories(dir + "/mosquitto");
  std::filesystem::create_directories(dir + "/rabbit");
  TestPki pki(dir);
  Mosquitto mosquitto(pki, dir + "/mosquitto", "agent", mqttPass);
  RabbitMq rabbit(pki, dir + "/rabbit", mqUser, mqPass);
  mosquitto.Start();
  rabbit.Start();
  {
    // The platform's own exchange, as the real platform has it before any box connects.
    agent::msgq::AmqpEndpoint ep;
    ep.host = "localhost";
    ep.port = rabbit.port();
    ep.user = mqUser;
    ep.password = mqPass;
    ep.caFile = pki.ca;
    ep.certFile = pki.clientCert;
    ep.keyFile = pki.clientKey;
    // Dialed with the client certificate, since the AMQP broker refuses peers without one.
    auto link = agent::msgq::AmqpLink::Dial(ep);
    // A failed dial or a non-zero result from DeclareExchange ends the program with status 1.
    if (!link || (*link)->DeclareExchange("agent", "topic")) {
      std::fprintf(stderr, "cannot declare the exchange \"agent\"\n");
      return 1;
    }
    (*link)->Close();
  }
  DiscoveryServer discovery(pki.serverCert, pki.serverKey, signKey, signText);
  // The rmq and mqtt entries carry the brokers' ports, and openapi points back at this same
  // server, which also answers the open-API request.
  discovery.SetAnswer(R"({"code":200,"data":{"rmq":{"master":[{"node":"rabbit@local","host":"localhost","port":)" +
                      std::to_string(rabbit.port()) + R"(}]},"mqtt":{"master":[{"host":"localhost:)" +
                      std::to_string(mosquitto.port()) + R"("}]},"openapi":{"master":[{"host":"localhost:)" +
                      std::to_string(discovery.Port()) + R"("}]}}})");
  discovery.ServeOpenApi(R"({"db":[],"tool":[]})");
  {
    // Written under a temporary name and closed at the end of this scope; the rename below means a
    // watcher only ever sees a complete platform.yaml.
    std::ofstream out(dir + "/platform.yaml.part");
    out << "discovery: {saas: '" << discovery.BaseUrl() << "', key: " << signKey << ", text: " << signText << "}\n"
        << "https: {ca: " << pki.ca << "}\n"
        << "openapi: {secret: 0123456789abcdef0123456789abcdef}\n"
        << "mq: {protocol: amqps, user: " << mqUser << ", passwd: " << mqPass << ", ca: " << pki.ca
        << ", cert: " << pki.clientCert << ", key: " << pki.clientKey << "}\n"
        << "mqtt: {passwd: " << mqttPass << ", ca: " << pki.ca << "}\n";
    // Shell-style variables with the same ports, password and file paths, for scripts that talk to
    // the brokers directly.
    std::ofstream env(dir + "/platform.env");
    env << "MQTT_PORT=" << mosquitto.port() << "\nMQTT_PASS=" << mqttPass << "\nCA=" << pki.ca << "\n"
        << "AMQP_PORT=" << rabbit.port() << "\nMQ_USER=" << mqUser << "\nMQ_PASS=" << mqPass
        << "\nCLIENT_CERT=" << pki.clientCert << "\nCLIENT_KEY=" << pki.clientKey << "\n";
  }
  std::filesystem::rename(dir + "/platform.yaml.part", dir + "/platform.yaml");
  std::printf("local platform ready: mqtt %d, amqp %d, discovery %s\n", mosquitto.port(), rabbit.port(),
              discovery.BaseUrl().c_str());
  // Flushed so a reader waiting on a pipe sees the ready line at once.
  std::fflush(stdout);
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives.
  sigwait(&set, &sig);
  return 0;
}
