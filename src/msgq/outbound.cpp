#include "msgq/outbound.hpp"

#include "boot/settings.hpp"
#include "log/log.hpp"

namespace agent::msgq {

namespace {
std::atomic<bool> ready{false};
}

utils::Chan<Message>& AmqpOutbound() {
  static auto* q = new utils::Chan<Message>(kQueueCapacity);
  return *q;
}
utils::Chan<Message>& MqttOutbound() {
  static auto* q = new utils::Chan<Message>(kQueueCapacity);
  return *q;
}
utils::Chan<Message>& MqttIntake() {
  static auto* q = new utils::Chan<Message>(kQueueCapacity);
  return *q;
}

std::string MqttTopicOf(const std::string& key) {
  std::string topic = key;
  if (auto at = key.find("agent."); at != std::string::npos) {
    topic = key.substr(at);
    for (auto& c : topic)
      if (c == '.') c = '_';
  }
  const std::string& prefix = boot::Runtime().mqttTopicPrefix;
  if (!prefix.empty() && !topic.starts_with(prefix)) topic = prefix + topic;
  return topic;
}

namespace {

void CountDropped(std::atomic<long>& dropped, const char* full, const char* carrier, const std::string& key) {
  long n = ++dropped;
  if (n == 1 || n % 100 == 0)
    log::Error(std::string(full) + " outbound queue full: copy of", key, "dropped,", carrier, "carries it;", n,
               "copies dropped so far");
}

// With both transports on, neither waits for the other: a copy that finds its queue full
// is dropped as long as the other transport took the report. Only when both are full does
// the report wait, for whichever makes room first.
void PublishToBoth(Message toAmqp, Message toMqtt) {
  bool amqp = AmqpOutbound().TryPut(toAmqp);
  bool mqtt = MqttOutbound().TryPut(toMqtt);
  while (!amqp && !mqtt) {
    mqtt = MqttOutbound().PutFor(toMqtt, std::chrono::milliseconds(500));
    if (!mqtt) amqp = AmqpOutbound().PutFor(toAmqp, std::chrono::milliseconds(500));
  }
  if (!amqp) CountDropped(Figures().amqpDropped, "AMQP", "MQTT", toAmqp.Key);
  if (!mqtt) CountDropped(Figures().mqttDropped, "MQTT", "AMQP", toAmqp.Key);
}

}  // namespace

void Publish(const std::string& payload, std::string key) {
  if (key.find(".v1") == std::string::npos) key += ".v1";
  const bool amqp = boot::AmqpEnabled(), mqtt = boot::MqttEnabled();
  if (amqp && mqtt) {
    PublishToBoth({"", key, payload, false}, {"", MqttTopicOf(key), payload, false});
    return;
  }
  // One transport: the report waits for room, so nothing is lost.
  if (amqp) AmqpOutbound().Put({"", key, payload, false});
  if (mqtt) MqttOutbound().Put({"", MqttTopicOf(key), payload, false});
}

bool Ready() { return ready.load(); }
void SetReady(bool on) { ready.store(on); }

BrokerFigures& Figures() {
  static BrokerFigures figures;
  return figures;
}

}  // namespace agent::msgq
