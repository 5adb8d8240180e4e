// Brokers announced by address: their certificates name them by IP address only, so the
// agent must check the address against the certificate's IP names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "msgq/amqp_link.hpp"
#include "support/agent_sandbox.hpp"
#include "support/test_platform.hpp"
#include "support/unix_listener.hpp"
#include "support/wait.hpp"
#include "utils/command.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

// One TestPlatform is shared by every test in the suite: it is created in SetUpTestSuite and
// deleted in TearDownTestSuite.
class BrokersByAddressTest : public ::testing::Test {
 protected:
  // Certificates that name the services by address only.
  static void SetUpTestSuite() { platform = new testing::TestPlatform("127.0.0.1", "broker", "IP:127.0.0.1"); }
  static void TearDownTestSuite() { delete platform; }

  // Only the host and CA file vary, so a test can pair the right address with a foreign CA, or a
  // name with the right CA. The port, credentials and client certificate always come from the
  // shared platform.
  static msgq::AmqpEndpoint Endpoint(const std::string& host, const std::string& ca) {
    msgq::AmqpEndpoint ep;
    ep.host = host;
    ep.port = platform->rabbit.port();
    ep.user = testing::kMqUser;
    ep.password = testing::kMqPass;
    ep.caFile = ca;
    ep.certFile = platform->pki.clientCert;
    ep.keyFile = platform->pki.clientKey;
    return ep;
  }

  static testing::TestPlatform* platform;
};
testing::TestPlatform* BrokersByAddressTest::platform = nullptr;

// Three dials are made. The address with the platform CA connects. "localhost" with the same CA
// fails as kBrokerNameMismatch. The address with another PKI's CA fails as
// kBrokerCertificateUntrusted.
TEST_F(BrokersByAddressTest, TheAddressIsCheckedAgainstTheCertificatesIpNames) {
  auto link = msgq::AmqpLink::Dial(Endpoint("127.0.0.1", platform->pki.ca));
  ASSERT_TRUE(link) << link.error().Text();
  (*link)->Close();

  // The same broker by a name its certificate does not carry: refused, but not as untrusted.
  auto byName = msgq::AmqpLink::Dial(Endpoint("localhost", platform->pki.ca));
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().Code(), msgq::kBrokerNameMismatch) << byName.error().Text();

  // The second PKI lives in its own directory, and its CA is not the one that issued the broker's
  // certificate.
  testing::TempDir otherDir;
  testing::TestPki other(otherDir.path());
  auto untrusted = msgq::AmqpLink::Dial(Endpoint("127.0.0.1", other.ca));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Code(), msgq::kBrokerCertificateUntrusted) << untrusted.error().Text();
  EXPECT_NE(untrusted.error().Text().find("certificate not trusted"), std::string::npos);
}

// The worker's heartbeat must reach both brokers: the AMQP body is the serial number, and the MQTT
// payload is the serial number on topic agent_heart_v1. The worker must send the daemon no message
// with MsgType 256 and must never log "Reconnect failed".
TEST_F(BrokersByAddressTest, AWorkerConnectsToBothAndAsksNoRecovery) {
  testing::AgentSandbox sandbox;
  platform->WriteWorkerConfig(sandbox, "SNADDR");

  // Plays the daemon: keeps every message the worker sends it.
  testing::UnixListener daemonSocket(sandbox.path("agentDeamon.sock"));
  std::mutex mu;
  std::vector<std::string> toDaemon;
  std::atomic<bool> listening{true};
  // Reads time out after 200 ms, so the thread sees listening turn false soon after it is cleared;
  // mu guards toDaemon against the final check.
  std::thread daemon([&] {
    while (listening)
      if (auto m = daemonSocket.ReadAllWithin(200ms)) {
        std::lock_guard lock(mu);
        toDaemon.push_back(*m);
      }
  });

  // The watch queue is bound before the worker starts, so its first heartbeats are already kept.
  auto watcher = msgq::AmqpLink::Dial(Endpoint("127.0.0.1", platform->pki.ca)).value();
  watcher->DeclareExchange("agent", "topic");
  watcher->DeclareQueue("test.watch.address");
  watcher->BindQueue("test.watch.address", "agent", "agent.heart.#");
  auto amqp = watcher->Consume("test.watch.address").value();
  // mosquitto_sub with -v prints each message as "topic payload", which is the form the MQTT check
  // searches for.
  utils::Command mqtt("mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(platform->mosquitto.port()), "--cafile", platform->pki.ca,
                                        "-u", "agent", "-P", testing::kMqttPass, "-t", "#", "-v"});
  mqtt.SetStdout(utils::Command::Output::Capture);
  ASSERT_FALSE(mqtt.Start());

  auto worker = sandbox.StartWorker();
  ASSERT_TRUE(worker);
  bool amqpHeartbeat = false;
  // The loop polls in 200 ms slices for up to 60 s and ignores deliveries whose body is not
  // SNADDR.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !amqpHeartbeat && std::chrono::steady_clock::now() < deadline;)
    if (auto d = amqp->PollFor(200ms)) amqpHeartbeat = d->body == "SNADDR";
  bool mqttHeartbeat =
      testing::WaitUntil([&] { return mqtt.Stdout().find("agent_heart_v1 SNADDR") != std::string::npos; }, 30s);
  EXPECT_TRUE(amqpHeartbeat) << testing::ReadFile(sandbox.path("agent.log"));
  EXPECT_TRUE(mqttHeartbeat) << mqtt.Stdout() << testing::ReadFile(sandbox.path("agent.log"));

  ::kill(worker->Pid(), SIGTERM);
  // The worker has exited before the messages and the log are checked, so nothing more can arrive.
  worker->Wait();
  mqtt.Signal(SIGTERM);
  mqtt.Wait();
  watcher->Close();
  // The listener stops only after the worker has exited, so every message the worker sent has been
  // collected.
  listening = false;
  daemon.join();
  std::lock_guard lock(mu);
  for (const auto& m : toDaemon) EXPECT_EQ(m.find("\"MsgType\":256"), std::string::npos) << m;
  EXPECT_EQ(testing::ReadFile(sandbox.path("agent.log")).find("Reconnect failed"), std::string::npos);
}

}  // namespace
}  // namespace agent
