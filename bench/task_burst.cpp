// Sends command tasks to one worker as a platform would, over one connection: MQTT (QoS 1,
// each task on a topic of its own, the topic being the message's key) or AMQP (each with a
// message id of its own, to the worker's queue). At RATE per second, or as fast as the broker
// takes them when RATE is 0. Returns once the broker has taken every task. Keys are
// "<prefix>-<n>", so runs with different prefixes are never taken for repeats.
//   task_burst mqtt|amqp <serial> <count> <rate> <prefix>
// The stand-in platform's platform.env gives the ports and credentials in the environment.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "msgq/amqp_link.hpp"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "task_burst: %s is not set\n", name);
    std::exit(2);
  }
  return v;
}

std::string Task(const std::string& sn, int i) {
  return R"({"tag":"cmd","sn":")" + sn + R"(","scriptType":"command","signal":"run","needReport":1,"taskId":"t)" +
         std::to_string(i) + R"(","scriptAddr":"echo )" + std::to_string(i) + R"("})";
}

// Paces the i-th send at rate per second from start (no pause when rate is 0).
void Pace(std::chrono::steady_clock::time_point start, int i, double rate) {
  if (rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(i / rate));
}

int OverMqtt(const std::string& sn, int count, double rate, const std::string& prefix) {
  mosquitto_lib_init();
  static std::atomic<int> acknowledged{0};
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  mosquitto_username_pw_set(m, "agent", Env("MQTT_PASS").c_str());
  mosquitto_tls_set(m, Env("CA").c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_publish_callback_set(m, [](mosquitto*, void*, int) { ++acknowledged; });
  if (mosquitto_connect(m, "localhost", std::atoi(Env("MQTT_PORT").c_str()), 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "task_burst: cannot connect to MQTT\n");
    return 1;
  }
  mosquitto_loop_start(m);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= count; ++i) {
    Pace(start, i - 1, rate);
    const std::string topic = sn + "/publish/" + prefix + "-" + std::to_string(i);
    const std::string body = Task(sn, i);
    while (mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 1, false) ==
           MOSQ_ERR_NOMEM)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (acknowledged < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  return 0;
}

int OverAmqp(const std::string& sn, int count, double rate, const std::string& prefix) {
  agent::msgq::AmqpEndpoint ep;
  ep.host = "localhost";
  ep.port = std::atoi(Env("AMQP_PORT").c_str());
  ep.user = Env("MQ_USER");
  ep.password = Env("MQ_PASS");
  ep.caFile = Env("CA");
  ep.certFile = Env("CLIENT_CERT");
  ep.keyFile = Env("CLIENT_KEY");
  auto link = agent::msgq::AmqpLink::Dial(ep);
  if (!link) {
    std::fprintf(stderr, "task_burst: %s\n", link.error().Text().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= count; ++i) {
    Pace(start, i - 1, rate);
    if (auto e = (*link)->Publish("agent", sn + ".agent.publish.system", Task(sn, i), prefix + "-" + std::to_string(i))) {
      std::fprintf(stderr, "task_burst: %s\n", e.Text().c_str());
      return 1;
    }
  }
  (*link)->Close();  // an orderly close: the broker has every task by then
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s mqtt|amqp <serial> <count> <rate> <prefix>\n", argv[0]);
    return 2;
  }
  const std::string transport = argv[1];
  const int count = std::atoi(argv[3]);
  const double rate = std::atof(argv[4]);
  if (transport == "mqtt") return OverMqtt(argv[2], count, rate, argv[5]);
  if (transport == "amqp") return OverAmqp(argv[2], count, rate, argv[5]);
  std::fprintf(stderr, "task_burst: unknown transport %s\n", argv[1]);
  return 2;
}
