// The worker against real brokers: mosquitto (TLS, password) and rabbitmq-server (TLS,
// client certificate), with a signed HTTPS discovery stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "msgq/amqp_connection.hpp"
#include "msgq/mqtt_link.hpp"
#include "publish/intake.hpp"
#include "support/agent_sandbox.hpp"
#include "support/brokers.hpp"
#include "support/discovery_server.hpp"
#include "support/test_platform.hpp"
#include "support/wait.hpp"
#include "support/scaled_clock.hpp"
#include "utils/command.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

using testing::kMqPass;
using testing::kMqttPass;
using testing::kMqUser;

class BrokersTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The aliases are valid only between here and
  // TearDownTestSuite, which deletes the platform they point into.
  static void SetUpTestSuite() {
    services = new testing::TestPlatform();
    pki = &services->pki;
    mosquitto = &services->mosquitto;
    rabbit = &services->rabbit;
    discovery = &services->discovery;
  }
  // Frees the platform. The five aliases point into it and are not cleared, so nothing may use
  // them after the suite ends.
  static void TearDownTestSuite() { delete services; }

  // A consumer of everything published on the exchange "agent", through a durable queue.
  static std::shared_ptr<msgq::AmqpLink> Watch(const std::string& queue, msgq::DeliveryStream& stream) {
    // Authenticates to rabbit with both user and password and the client certificate and key,
    // checked against the test CA.
    msgq::AmqpEndpoint ep;
    ep.host = "localhost";
    ep.port = rabbit->port();
    ep.user = kMqUser;
    ep.password = kMqPass;
    ep.caFile = pki->ca;
    ep.certFile = pki->clientCert;
    ep.keyFile = pki->clientKey;
    // A failed dial becomes an exception, so a broker that cannot be reached fails the calling
    // test at once instead of leaving an empty link.
    auto link = msgq::AmqpLink::Dial(ep);
    if (!link) throw std::runtime_error(link.error().Text());
    (*link)->DeclareExchange("agent", "topic");
    (*link)->DeclareQueue(queue);
    (*link)->BindQueue(queue, "agent", "#");
    // value() throws if Consume fails. The stream goes back through the out-parameter, while the
    // returned link is what the caller later closes.
    stream = (*link)->Consume(queue).value();
    return *link;
  }

  // Passes the sandbox and serial number on to the platform, which writes the worker's
  // configuration.
  static void WriteWorkerConfig(const testing::AgentSandbox& sandbox, const std::string& sn) {
    services->WriteWorkerConfig(sandbox, sn);
  }

  // In process: AMQP only, to the test's rabbit as the configured broker (discovery is
  // unreachable), with every pause of the agent sixty times shorter.
  static void UseTheTestRabbitOnly(const std::string& sn) {
    // From here on, the agent's pauses go through this clock. Every test that calls this helper
    // puts the real clock back with SetClock(nullptr) at its end, or the scaled clock would carry
    // into later tests.
    utils::SetClock(std::make_shared<testing::ScaledClock>(60));
    // Resets the process-wide services to their defaults first, so values set by an earlier test
    // do not leak into this one.
    boot::PlatformServices& s = boot::MutableServices();
    s = boot::DefaultPlatformServices();
    // Port 1 on loopback, so discovery fails fast and the mq hosts below are what the connection
    // uses.
    s.discoverySaas = "https://127.0.0.1:1";
    s.mqCa = pki->ca;
    s.mqCert = pki->clientCert;
    s.mqKey = pki->clientKey;
    // For a rabbit on port 5671 this parses `mq: {hosts: ['localhost:5671'], protocol: amqps,
    // user: ..., passwd: ...}`. value() throws if the text does not parse.
    boot::MutableConfig() = boot::ConfigTree::Parse("mq: {hosts: ['localhost:" + std::to_string(rabbit->port()) +
                                                    "'], protocol: amqps, user: " + kMqUser + ", passwd: " + kMqPass +
                                                    "}\n")
                                .value();
    // The serial number is the prefix of the worker's queue name. For example, "SNINTAKE" gives
    // SNINTAKE.agent.publish.system.
    boot::MutableSettingsMap() = {{"Sn", sn}};
    // MQTT is off and AMQP is on, so the connections a test registers afterwards talk to the test
    // rabbit alone.
    boot::SetMqttEnabled(false);
    boot::SetAmqpEnabled(true);
  }

  // Set in SetUpTestSuite and null before it runs.
  static testing::TestPlatform* services;
  static testing::TestPki* pki;
  static testing::Mosquitto* mosquitto;
  static testing::RabbitMq* rabbit;
  static testing::DiscoveryServer* discovery;
};
testing::TestPlatform* BrokersTest::services = nullptr;
testing::TestPki* BrokersTest::pki = nullptr;
testing::Mosquitto* BrokersTest::mosquitto = nullptr;
testing::RabbitMq* BrokersTest::rabbit = nullptr;
testing::DiscoveryServer* BrokersTest::discovery = nullptr;

// Starts a real worker process from a sandbox and checks it from outside: what it publishes on
// both brokers, the bindings it makes, that it reached discovery, how its threads are named, and
// how it stops.
TEST_F(BrokersTest, WorkerDeclaresItsQueueAndReportsOverBothTransports) {
  testing::AgentSandbox sandbox;
  WriteWorkerConfig(sandbox, "SNTEST1");

  msgq::DeliveryStream amqp;
  // The watch queue is bound with "#", so it sees every routing key the worker publishes on
  // exchange "agent".
  auto watcher = Watch("test.watch.worker", amqp);
  // A subscriber to every MQTT topic. With -v it prints "topic payload" per line, and the test
  // reads that output as it grows.
  utils::Command mqtt("mosquitto_sub", {"-h", "localhost", "-p", std::to_string(mosquitto->port()), "--cafile",
                                        pki->ca, "-u", "agent", "-P", kMqttPass, "-t", "#", "-v"});
  mqtt.SetStdout(utils::Command::Output::Capture);
  // Start returns a false value when the process started.
  ASSERT_FALSE(mqtt.Start());
  // The subscriber is ready once it sees a probe of our own.
  for (int i = 0; i < 100 && mqtt.Stdout().find("probe ready") == std::string::npos; ++i) {
    // Up to 100 publishes, 100 ms apart (about 10 s). Once "probe ready" shows in the output, the
    // subscription is known to be in place before the worker starts, so none of its early reports
    // is missed.
    testing::Run("mosquitto_pub", {"-h", "localhost", "-p", std::to_string(mosquitto->port()), "--cafile", pki->ca,
                                   "-u", "agent", "-P", kMqttPass, "-t", "probe", "-m", "ready"});
    std::this_thread::sleep_for(100ms);
  }

  auto worker = sandbox.StartWorker();
  ASSERT_TRUE(worker);

  // A key repeated later, such as the heartbeat, overwrites its earlier payload.
  std::map<std::string, std::string> seen;  // AMQP routing key -> last payload
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // All three keys must arrive within 30 s. Other keys are recorded too, but none of them is
  // required.
  const std::set<std::string> wanted = {"agent.heart.v1", "agent.report.mqconn.v1", "agent.report.init.v1"};
  auto haveAll = [&] {
    for (const auto& k : wanted)
      if (!seen.contains(k)) return false;
    return true;
  };
  while (!haveAll() && std::chrono::steady_clock::now() < deadline) {
    // PollFor waits at most 200 ms, so the deadline is checked at least five times a second.
    if (auto d = amqp->PollFor(200ms)) seen[d->routingKey] = d->body;
  }
  // On failure, the worker's own log is printed to show where it stopped.
  EXPECT_TRUE(haveAll()) << testing::ReadFile(sandbox.path("agent.log"));
  EXPECT_EQ(seen["agent.heart.v1"], "SNTEST1");
  // The init report is JSON carrying this build's version. If kAgentVersion were "1.2.3", the body
  // must contain "Version":"1.2.3".
  EXPECT_NE(seen["agent.report.init.v1"].find("\"Version\":\"" + std::string(boot::kAgentVersion) + "\""), std::string::npos);

  std::string topics;
  // On MQTT the topic is the AMQP key with dots turned into underscores: agent.report.init.v1
  // arrives as agent_report_init_v1.
  testing::WaitUntil([&] {
    topics = mqtt.Stdout();
    return topics.find("agent_report_init_v1") != std::string::npos &&
           topics.find("agent_report_mqconn_v1") != std::string::npos;
  }, 10s);
  // Because lines are "topic payload", the heartbeat's payload must be the bare serial number
  // followed by a newline, and both reports must be JSON objects.
  EXPECT_NE(topics.find("agent_heart_v1 SNTEST1\n"), std::string::npos) << topics;
  EXPECT_NE(topics.find("agent_report_init_v1 {"), std::string::npos) << topics;
  EXPECT_NE(topics.find("agent_report_mqconn_v1 {"), std::string::npos) << topics;

  // One binding per line, with source, destination and routing key separated by tabs.
  std::string bindings = rabbit->Ctl({"list_bindings", "-q", "source_name", "destination_name", "routing_key"});
  // The worker's own queue, named after its serial number, must be bound under its own name as
  // key, both to "agent" and to "global.config.exchange".
  EXPECT_NE(bindings.find("agent\tSNTEST1.agent.publish.system\tSNTEST1.agent.publish.system"), std::string::npos)
      << bindings;
  EXPECT_NE(bindings.find("global.config.exchange\tSNTEST1.agent.publish.system\tSNTEST1.agent.publish.system"),
            std::string::npos)
      << bindings;
  EXPECT_GE(discovery->Requests(), 1);

  // Every thread of the connected worker carries a name of its own.
  const std::string taskDir = "/proc/" + std::to_string(worker->Pid()) + "/task";
  // A thread that was never renamed keeps the program's name, read here from the process's comm
  // file. The main thread's own entry is skipped below.
  const std::string program = testing::ReadFile("/proc/" + std::to_string(worker->Pid()) + "/comm");
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator(taskDir)) {
    // The task directory includes the main thread under the process id itself, and it legitimately
    // carries the program name.
    if (task.path().filename() == std::to_string(worker->Pid())) continue;
    names.insert(testing::ReadFile(task.path() / "comm"));
  }
  std::string listed;
  for (const auto& n : names) listed += n;
  // Each comm file ends in a newline, so the program's name and each expected name below are
  // compared with that newline included.
  EXPECT_EQ(names.count(program), 0u) << "an unnamed thread among " << listed;
  // Each named loop must appear exactly once. A count of 2 would mean the loop was started twice.
  for (const char* loop : {"signals", "business-loop", "mqtt-network", "mqtt-sending", "mqtt-intake", "amqp-sending",
                           "amqp-intake", "amqp-consume", "heartbeat", "broker-status"})
    EXPECT_EQ(names.count(std::string(loop) + "\n"), 1u) << loop << " among:\n" << listed;

  // SIGTERM ends it with 0, its loops stopped and joined (a stuck one would cost 5 s).
  const auto stopping = std::chrono::steady_clock::now();
  ::kill(worker->Pid(), SIGTERM);
  // Wait yields the raw wait status, which the WIFEXITED and WEXITSTATUS macros decode.
  auto status = worker->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Timed from just before the kill, so the whole shutdown must fit in the 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_NE(testing::ReadFile(sandbox.path("agent.log")).find("publish Close mq connection"), std::string::npos);
  // The subscriber runs until signalled, so it is stopped and reaped here.
  mqtt.Signal(SIGTERM);
  mqtt.Wait();
  watcher->Close();
}

// Fills agent.db with 8 KiB of one repeated byte. The worker must still reach rabbit and send an
// error report with Flag 7 whose body names a file starting with agent.db.damaged-.
TEST_F(BrokersTest, AWorkerOnADamagedStoreReachesThePlatformAndSaysSo) {
  testing::AgentSandbox sandbox;
  WriteWorkerConfig(sandbox, "SNDAMAGED");
  testing::WriteFile(sandbox.path("agent.db"), std::string(8192, '\x5a'));
  msgq::DeliveryStream amqp;
  auto watcher = Watch("test.watch.damaged", amqp);
  auto worker = sandbox.StartWorker();
  ASSERT_TRUE(worker);
  std::string report;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; report.empty() && std::chrono::steady_clock::now() < deadline;)
    if (auto d = amqp->PollFor(200ms); d && d->routingKey == "agent.report.error.v1" && d->body.find("\"Flag\":7") != std::string::npos)
      report = d->body;
  EXPECT_NE(report.find("agent.db.damaged-"), std::string::npos) << report << testing::ReadFile(sandbox.path("agent.log"));
  ::kill(worker->Pid(), SIGTERM);
  worker->Wait();
  watcher->Close();
}

// Runs in process instead of as a worker. It drives msgq directly, stops rabbit while the publish
// connection is up, hands over 20 reports, and expects all of them once rabbit is back.
TEST_F(BrokersTest, ReportsHandedOverWhileTheBrokerIsDownArriveAfterItIsBack) {
  UseTheTestRabbitOnly("SNREC");

  msgq::DeliveryStream stream;
  auto watcher = Watch("test.watch.restart", stream);
  // A "publish" connection on exchange "agent" with no queues. Its connect-and-send loop runs in a
  // thread named as it is in the worker.
  msgq::RegisterConnection("publish", "agent", {});
  utils::Thread sending("amqp-sending", [](const utils::StopToken& stop) { msgq::NewConnect("publish", stop); });
  // Rabbit is stopped only once amqpStatus reads 1. After the stop, the test waits for 2.
  testing::WaitUntil([] { return msgq::Figures().amqpStatus == 1; }, 30s);
  ASSERT_EQ(msgq::Figures().amqpStatus, 1);

  // Closed before the stop. The queue is declared durable, so reopening it by the same name after
  // Start finds it again.
  watcher->Close();
  rabbit->Stop();
  testing::WaitUntil([] { return msgq::Figures().amqpStatus == 2; }, 30s);
  ASSERT_EQ(msgq::Figures().amqpStatus, 2);
  // Published while amqpStatus is 2, so msgq has to hold them. Key agent.report.test arrives as
  // agent.report.test.v1.
  for (int i = 0; i < 20; ++i) msgq::Publish("during-" + std::to_string(i), "agent.report.test");
  rabbit->Start();

  watcher = Watch("test.watch.restart", stream);
  std::set<std::string> arrived;
  // 90 s allows for rabbit's restart plus the agent's reconnection pauses, which the scaled clock
  // runs sixty times faster.
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (arrived.size() < 20 && std::chrono::steady_clock::now() < deadline) {
    if (auto d = stream->PollFor(200ms); d && d->routingKey == "agent.report.test.v1") arrived.insert(d->body);
  }
  // A set collapses duplicates, so 20 shows each distinct body arrived. It does not show that none
  // arrived twice.
  EXPECT_EQ(arrived.size(), 20u);
  EXPECT_EQ(msgq::Figures().amqpStatus, 1);
  watcher->Close();
  // Restores the real clock that UseTheTestRabbitOnly replaced.
  utils::SetClock(nullptr);
}

// msgq::Ack against a delivery whose channel has closed. The stale tag must stay off the channel
// opened afterwards, or the broker would end that channel.
TEST_F(BrokersTest, AnAckForADeliveryOfAClosedChannelIsDroppedNotSentOnTheNewOne) {
  msgq::DeliveryStream first;
  auto old = Watch("test.watch.acks", first);
  // Publish returns a false value on success. This sends key agent.ack.test with body "task" and
  // message id "id-1" to the watch queue.
  ASSERT_FALSE(old->Publish("agent", "agent.ack.test", "task", "id-1"));
  // The delivery is left unacknowledged, so the broker keeps it for the next consumer.
  auto delivery = first->PollFor(10s);
  ASSERT_TRUE(delivery);
  old->Close();  // as a reconnection does

  msgq::DeliveryStream second;
  // Same queue name, so the new consumer is the one the broker redelivers to.
  auto fresh = Watch("test.watch.acks", second);
  auto redelivered = second->PollFor(10s);  // unacknowledged, so the broker hands it out again
  ASSERT_TRUE(redelivered);
  EXPECT_TRUE(redelivered->redelivered);
  msgq::Ack(*delivery);  // the old tag: dropped with a log line
  // Gives a broker-side channel close time to happen before Open is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fresh->Open());  // an unknown tag would have made the broker close the channel
  // This tag belongs to the open channel, so the ack is sent.
  msgq::Ack(*redelivered);
  // A publish after both acks, then another pause, shows the channel still carries traffic.
  EXPECT_FALSE(fresh->Publish("agent", "agent.ack.other", "x", "id-2"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fresh->Open());
  fresh->Close();
}

// The platform's tasks reach a running worker over both transports and their reports come back.
TEST_F(BrokersTest, AWorkerRunsCommandTasksFromBothTransports) {
  testing::AgentSandbox sandbox;
  WriteWorkerConfig(sandbox, "SNTASK");
  msgq::DeliveryStream amqp;
  auto platform = Watch("test.watch.tasks", amqp);
  auto worker = sandbox.StartWorker();
  ASSERT_TRUE(worker);

  // Builds a command task whose scriptAddr is the command line. For example, task("over-amqp",
  // "echo via amqp") must come back with result "via amqp", the output without its trailing
  // newline.
  auto task = [](const std::string& id, const std::string& line) {
    return R"({"tag":"cmd","sn":"SNTASK","scriptType":"command","signal":"run","needReport":1,"taskId":")" + id +
           R"(","scriptAddr":")" + line + R"("})";
  };
  // Sent until the worker's consumer and subscription are up; repeats of one key count once.
  std::map<std::string, std::string> results;  // taskId -> result
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each round waits up to 200 ms on the watch queue. Every tenth round, about every 2 s, any task
  // still without a result is sent again, so one sent before the worker subscribed is retried.
  for (int round = 0; results.size() < 2 && std::chrono::steady_clock::now() < deadline; ++round) {
    if (round % 10 == 0) {
      if (!results.contains("over-amqp"))
        platform->Publish("agent", "SNTASK.agent.publish.system", task("over-amqp", "echo via amqp"),
                          "m-" + std::to_string(round));
      if (!results.contains("over-mqtt"))
        testing::Run("mosquitto_pub", {"-h", "localhost", "-p", std::to_string(mosquitto->port()), "--cafile", pki->ca,
                                       "-u", "agent", "-P", kMqttPass, "-q", "1", "-t",
                                       "SNTASK/publish/" + std::to_string(round), "-m", task("over-mqtt", "echo via mqtt")});
    }
    // The worker's command reports arrive under its serial-numbered report key. Every other
    // delivery is ignored.
    if (auto d = amqp->PollFor(200ms); d && d->routingKey == "SNTASK.agent.publish.command.report.v1") {
      auto report = nlohmann::json::parse(d->body);
      // Keyed by taskId, so a second report for a repeated task overwrites the first.
      results[report["taskId"]] = report["result"];
    }
  }
  EXPECT_EQ(results["over-amqp"], "via amqp") << testing::ReadFile(sandbox.path("agent.log"));
  EXPECT_EQ(results["over-mqtt"], "via mqtt");
  ::kill(worker->Pid(), SIGTERM);
  worker->Wait();
  platform->Close();
}

// Returns the VmRSS figure from /proc/<pid>/status in KiB, or -1 if the line is absent. atol skips
// the blanks after the 6-character label and stops at " kB": "VmRSS:\t  20480 kB" gives 20480.
long ResidentKiB(pid_t pid) {
  std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Task messages far above the size limit are dropped with one short log line, and the worker
// gives their memory back.
TEST_F(BrokersTest, HugeTaskMessagesAreDroppedAndTheirMemoryGivenBack) {
  testing::AgentSandbox sandbox;
  WriteWorkerConfig(sandbox, "SNHUGE");
  msgq::DeliveryStream amqp;
  auto platform = Watch("test.watch.huge", amqp);
  auto worker = sandbox.StartWorker();
  ASSERT_TRUE(worker);
  // Both the MQTT connection and the AMQP consumer must be up before the baseline is taken, so
  // both huge messages can actually be received.
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::string log = testing::ReadFile(sandbox.path("agent.log"));
    return log.find("MQTT connected") != std::string::npos && log.find("consume MQ-RECONNECT SUCCESS") != std::string::npos;
  }, 30s)) << testing::ReadFile(sandbox.path("agent.log"));
  const long before = ResidentKiB(worker->Pid());

  // Body of 16 * 1024 * 1024 = 16,777,216 bytes inside a small JSON wrapper.
  const std::string huge = R"({"tag":"cmd","sn":"SNHUGE","scriptType":"command","scriptAddr":")" +
                           std::string(16 * 1024 * 1024, 'x') + R"("})";
  ASSERT_FALSE(platform->Publish("agent", "SNHUGE.agent.publish.system", huge, "huge-amqp"));
  // mosquitto_pub reads the message from a file with -f, because Linux limits one command-line
  // argument to far less than 16 MiB.
  testing::WriteFile(sandbox.path("huge.json"), huge);
  auto sent = testing::Run("mosquitto_pub", {"-h", "localhost", "-p", std::to_string(mosquitto->port()), "--cafile",
                                             pki->ca, "-u", "agent", "-P", kMqttPass, "-q", "1", "-t", "SNHUGE/publish/huge",
                                             "-f", sandbox.path("huge.json")});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::string log = testing::ReadFile(sandbox.path("agent.log"));
    // Two occurrences are required, one per transport. The second search starts just past the
    // first.
    std::size_t first = log.find("bytes is larger than the limit");
    return first != std::string::npos && log.find("bytes is larger than the limit", first + 1) != std::string::npos;
  }, 30s)) << testing::ReadFile(sandbox.path("agent.log")).substr(0, 8192);
  // Allows 64 * 1024 KiB, that is 64 MiB, of growth over the baseline, retried for up to 15 s so
  // the memory has time to be released.
  EXPECT_TRUE(testing::WaitUntil([&] { return ResidentKiB(worker->Pid()) < before + 64 * 1024; }, 15s))
      << before << " KiB before, " << ResidentKiB(worker->Pid()) << " KiB now";
  // A 1 MiB log is far smaller than one 16 MiB payload.
  EXPECT_LT(std::filesystem::file_size(sandbox.path("agent.log")), 1024u * 1024u);  // no payload in the log
  ::kill(worker->Pid(), SIGTERM);
  worker->Wait();
  platform->Close();
}

// Tasks on the worker's queue: taken in once, acknowledged, and still read after the broker
// drops the connection.
TEST_F(BrokersTest, AmqpTasksAreTakenInOnceAndConsumingResumesAfterALostConnection) {
  UseTheTestRabbitOnly("SNINTAKE");
  std::mutex mu;
  std::vector<std::string> tools;
  // Replaces the "tool" task handler with one that records each tag's Id. The intake thread calls
  // it, so the vector is guarded by mu.
  publish::SetTaskHandlers({.tool = [&](publish::Conn, db::Tag t) {
    std::lock_guard lock(mu);
    tools.push_back(t.Id);
  }});
  // Returns a copy taken under the lock, so callers read it without holding mu.
  auto handled = [&] {
    std::lock_guard lock(mu);
    return tools;
  };
  const std::string queue = "SNINTAKE.agent.publish.system";
  msgq::RegisterConnection("publish", "agent", {});
  // "consume" carries the worker's queue. It is connected once here on the test's thread, while
  // "publish" keeps its loop in a thread of its own.
  msgq::RegisterConnection("consume", "agent", {queue});
  utils::Thread sending("amqp-sending", [](const utils::StopToken& stop) { msgq::NewConnect("publish", stop); });
  msgq::NewConnect("consume");
  // publish::Consumers runs as the intake loop, reading the consume connection and handing tasks
  // to the handlers set above.
  utils::Thread intake("amqp-intake", publish::Consumers);

  msgq::DeliveryStream unused;
  auto platform = Watch("test.watch.intake", unused);
  // An ASSERT inside this void lambda only leaves the lambda, not the test.
  auto send = [&](const std::string& id, const std::string& body) {
    ASSERT_FALSE(platform->Publish("agent", queue, body, id));
  };
  auto waitFor = [&](std::size_t n) { testing::WaitUntil([&] { return handled().size() >= n; }, 10s); };
  // Five sends, of which only t1 and t3 may reach the handler. The second m1 repeats an id, and
  // the broken body and the id-less one are not handled either.
  send("m1", R"({"tag":"t1","scriptType":"tool","sn":"SNINTAKE"})");
  send("m1", R"({"tag":"t1-again","scriptType":"tool","sn":"SNINTAKE"})");  // a repeat
  send("m2", "{broken");
  send("", R"({"tag":"no-id","scriptType":"tool"})");
  send("m3", R"({"tag":"t3","scriptType":"tool","sn":"SNINTAKE"})");
  waitFor(2);
  // A further 500 ms lets any wrongly accepted message show up before the list is compared.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(handled(), (std::vector<std::string>{"t1", "t3"}));
  std::string depth;
  // A depth of 0 means every message, the dropped ones included, was acknowledged.
  testing::WaitUntil([&] {
    depth = rabbit->Ctl({"list_queues", "-q", "name", "messages"});
    return depth.find(queue + "\t0") != std::string::npos;
  }, 5s);
  EXPECT_NE(depth.find(queue + "\t0"), std::string::npos) << depth;  // every one acknowledged

  // The broker drops the worker's connections: intake reconnects and consumes again.
  platform->Close();
  // Closes every client connection on rabbit, the worker's included, with "test" as the reason.
  rabbit->Ctl({"close_all_connections", "test"});
  platform = Watch("test.watch.intake", unused);
  // Up to 300 waits of 100 ms (30 s). Every 20 waits, about every 2 s, a fresh t4 task with a new
  // id is sent, until the reconnected consumer handles one.
  for (int i = 0; i < 300 && handled().size() < 3; ++i) {
    if (i % 20 == 0) send("m4-" + std::to_string(i), R"({"tag":"t4","scriptType":"tool","sn":"SNINTAKE"})");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(handled().size(), 3u);
  // Since t4 can only arrive after t1 and t3, a third entry other than t4 would mean an earlier
  // message was handled again.
  EXPECT_EQ(handled()[2], "t4");
  platform->Close();
  utils::SetClock(nullptr);
}

// In-process MQTT, in three stages. A 20000-report burst must reach a QoS 1 subscriber whole,
// reports made while mosquitto is stopped must arrive after it restarts, and a paused broker must
// be noticed and reconnected to.
TEST_F(BrokersTest, MqttReportsArriveWholeAfterABurstAndAcrossABrokerRestart) {
  boot::MutableServices() = boot::DefaultPlatformServices();
  boot::MutableServices().discoverySaas = "https://127.0.0.1:1";
  boot::MutableServices().mqttCa = pki->ca;
  // Only the MQTT host and password come from config. The CA comes from the services set just
  // above.
  boot::MutableConfig() = boot::ConfigTree::Parse("mqtt: {hosts: ['localhost:" + std::to_string(mosquitto->port()) +
                                                  "'], passwd: " + kMqttPass + "}\n")
                              .value();
  boot::MutableSettingsMap() = {{"Sn", "SNBURST"}};
  boot::SetAmqpEnabled(false);
  boot::SetMqttEnabled(true);
  const int count = 20000;
  // Line-buffered, so its debug lines show at once when the broker has taken the subscription.
  utils::Command sub("stdbuf", {"-oL", "mosquitto_sub", "-h", "localhost", "-p", std::to_string(mosquitto->port()),
                                "--cafile", pki->ca, "-u", "agent", "-P", kMqttPass, "-q", "1", "-C",
                                std::to_string(count), "-W", "60", "-t", "agent_burst_v1", "-d"});
  sub.SetStdout(utils::Command::Output::Capture);
  ASSERT_FALSE(sub.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return sub.Stdout().find("received SUBACK") != std::string::npos; }, 10s));
  // Three days on, so discovery is asked afresh instead of answering from an earlier test's cache.
  utils::SetClock(std::make_shared<utils::FakeClock>(std::chrono::system_clock::now() + std::chrono::hours(72)));
  utils::ThreadGroup mqttLoops;
  // The MQTT loops run in mqttLoops. The real clock is restored as soon as the connection is made.
  ASSERT_TRUE(msgq::MqttConnect(mqttLoops));
  utils::SetClock(nullptr);
  // Key agent.burst is published on topic agent_burst_v1, the one the subscriber listens to.
  for (int i = 0; i < count; ++i) msgq::Publish("burst " + std::to_string(i), "agent.burst");
  sub.Wait();  // it leaves after all of them, or after 60 seconds
  std::istringstream lines(sub.Stdout());
  int received = 0;
  bool last = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("burst ")) continue;  // a debug line
    ++received;
    // "burst 19999" is the message numbered count - 1, the last one sent.
    last = last || line == "burst 19999";
  }
  EXPECT_EQ(received, count);
  EXPECT_TRUE(last);

  // A subscriber with a persistent session, so the broker keeps what arrives while it is away.
  auto watcher = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-h", "localhost", "-p", std::to_string(mosquitto->port()), "--cafile", pki->ca,
                                     "-u", "agent", "-P", kMqttPass, "-q", "1", "-c", "-i", "restart-watch",
                                     "-t", "agent_restart_v1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // -c with the fixed id restart-watch asks mosquitto to keep that client's session and
    // subscription between runs.
    return utils::Command("mosquitto_sub", args);
  };
  // A one-second run only creates the session and its subscription. It ends before anything is
  // published.
  utils::Command first = watcher({"-W", "1"});
  ASSERT_FALSE(first.Start());
  first.Wait();

  mosquitto->Stop();
  testing::WaitUntil([] { return msgq::Figures().mqttStatus == 2; }, 10s);
  ASSERT_EQ(msgq::Figures().mqttStatus, 2);
  // The number of attempts so far, so the check below shows at least one automatic reconnection
  // happened after the restart.
  int attempts = msgq::Figures().mqttAttempts;
  for (int i = 0; i < 50; ++i) msgq::Publish("while down " + std::to_string(i), "agent.restart");
  mosquitto->Start();

  // The same client id picks up what was queued while it was away: exactly 50 lines, the last
  // report among them.
  utils::Command second = watcher({"-C", "50", "-W", "60"});
  second.SetStdout(utils::Command::Output::Capture);
  ASSERT_FALSE(second.Start());
  second.Wait();
  std::string got = second.Stdout();
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 50) << got;
  EXPECT_NE(got.find("while down 49\n"), std::string::npos);
  EXPECT_EQ(msgq::Figures().mqttStatus, 1);
  EXPECT_GT(msgq::Figures().mqttAttempts, attempts);  // automatic reconnections are counted

  // A broker that stops answering with the connection still open (a dead NAT entry, a pulled
  // cable): the next probe goes unanswered and the link is made anew once it answers again.
  // Sixty times faster: the five-minute probe comes after five seconds.
  utils::SetClock(std::make_shared<testing::ScaledClock>(60));
  // The network loop sleeps until its next probe: a report wakes it to see the faster clock.
  msgq::Publish("wake up", "agent.restart");
  mosquitto->Pause();
  // Status 2 must be reached while the broker is paused, and status 1 again after it resumes, each
  // within 20 s.
  EXPECT_TRUE(testing::WaitUntil([] { return msgq::Figures().mqttStatus == 2; }, 20s));
  mosquitto->Resume();
  EXPECT_TRUE(testing::WaitUntil([] { return msgq::Figures().mqttStatus == 1; }, 20s));
  // Restores the real clock for later tests.
  utils::SetClock(nullptr);
}

}  // namespace
}  // namespace agent
