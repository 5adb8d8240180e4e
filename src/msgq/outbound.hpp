// What the worker sends and receives through the brokers: the Message record, the three
// bounded queues between the transports and the rest of the worker, Publish, and the
// process-wide flags and figures the transports keep.
#pragma once

#include <atomic>
#include <string>

#include "utils/chan.hpp"

namespace agent::msgq {

struct Message {
  std::string Type;  // "" outbound; "publish" or "forward" when received over MQTT
  std::string Key;   // AMQP routing key, or MQTT topic on the MQTT queues
  std::string Payload;
  bool Retained = false;
};

inline constexpr std::size_t kQueueCapacity = 512;

utils::Chan<Message>& AmqpOutbound();
utils::Chan<Message>& MqttOutbound();
utils::Chan<Message>& MqttIntake();

// Queues one message for the platform on every enabled transport; never fails. Keys get
// ".v1" when they lack it; MQTT gets the topic derived from the key. With one transport on,
// waits while its queue is full; with both, a full queue's copy is dropped (counted) when
// the other transport took it.
void Publish(const std::string& payload, std::string key);

// "x.agent.report.error.v1" -> "agent_report_error_v1", with the configured topic prefix.
std::string MqttTopicOf(const std::string& key);

// Set once the worker has told the daemon that it runs; report retries wait for it.
bool Ready();
void SetReady(bool on);

// Figures reported hourly and answered to plugins.
struct BrokerFigures {
  std::atomic<int> mqttStatus{0};    // 0 not connected, 1 connected, 2 lost
  std::atomic<int> mqttAttempts{0};  // connection attempts since the last report
  std::atomic<int> amqpStatus{0};    // 0 before the first connection, 2 reconnecting, 1 connected
  std::atomic<int> amqpAttempts{0};
  std::atomic<long> amqpDropped{0};  // report copies dropped while MQTT carried them
  std::atomic<long> mqttDropped{0};
  std::atomic<bool> verboseMqtt{false};  // every MQTT send logged (switched on by SIGUSR1)
};
BrokerFigures& Figures();

}  // namespace agent::msgq
