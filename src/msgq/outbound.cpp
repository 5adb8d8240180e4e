#include "msgq/outbound.hpp"

#include "boot/settings.hpp"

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

void Publish(const std::string& payload, std::string key) {
  if (key.find(".v1") == std::string::npos) key += ".v1";
  if (boot::AmqpEnabled()) AmqpOutbound().Put({"", key, payload, false});
  if (boot::MqttEnabled()) MqttOutbound().Put({"", MqttTopicOf(key), payload, false});
}

bool Ready() { return ready.load(); }
void SetReady(bool on) { ready.store(on); }

BrokerFigures& Figures() {
  static BrokerFigures figures;
  return figures;
}

}  // namespace agent::msgq
