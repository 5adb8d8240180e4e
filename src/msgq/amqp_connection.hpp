// The worker's two AMQP connections, "publish" (everything sent) and "consume" (the task
// queue): dialling the discovered brokers, declaring, the reconnection policy, the sending
// loop, consuming and acknowledging.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "msgq/amqp_link.hpp"
#include "msgq/outbound.hpp"
#include "utils/chan.hpp"
#include "utils/error.hpp"
#include "utils/stop_token.hpp"
#include "utils/thread.hpp"

namespace agent::msgq {

inline constexpr int kReconnectAttempts = 30;
inline constexpr std::chrono::seconds kConnectTimeLimit{3600};
inline constexpr std::chrono::seconds kReconnectPauseStep{120};

using DeliveryStream = std::shared_ptr<utils::Chan<Delivery>>;

class Connection {
 public:
  Connection(std::string name, std::string exchange, std::vector<std::string> queues);

  const std::string name;
  const std::string exchange;
  const std::vector<std::string> queues;
  std::atomic<bool> IsShutdown{false};

  // The broker it is connected to, from discovery.
  std::string node() const;
  std::string ip() const;
  int port() const;

  // Queues one message for the platform (see msgq::Publish); never fails.
  utils::Error Publish(const std::string& payload, const std::string& key);
  // (Re)establishes the connection; ends the worker (panic) when it cannot. A stop request
  // ends the attempts and returns the last failure.
  utils::Error Reconnect(const utils::StopToken& stop = {});
  // One attempt: dial, declare and bind, watch for the end of the link.
  utils::Error Connect();
  // Dials the first discovered broker that answers.
  utils::Error DialMq();
  utils::Error Close();
  // The sending loop of the "publish" connection, until the stop.
  void publishLoop(const utils::StopToken& stop);
  // Starts consuming every queue of the connection.
  utils::Result<std::map<std::string, DeliveryStream>> Consume();
  // Runs handler(publishing connection, stream, stop) on a loop of its own, owned by the caller.
  using DeliveryHandler = std::function<void(std::shared_ptr<Connection>, DeliveryStream, const utils::StopToken&)>;
  [[nodiscard]] utils::Thread HandleConsumedDeliveries(DeliveryStream stream, DeliveryHandler handler,
                                                       std::shared_ptr<Connection> publishing);

  // Errors of a link that ended; replaced on every Connect, closed by Close.
  std::shared_ptr<utils::Chan<utils::Error>> Err();
  std::shared_ptr<AmqpLink> Link();

 private:
  mutable std::mutex mu_;
  std::string node_, ip_;
  int port_ = 0;
  std::shared_ptr<AmqpLink> link_;
  std::shared_ptr<utils::Chan<utils::Error>> err_;
};

// The process-wide registry: "publish" and "consume", filled at start.
void RegisterConnection(const std::string& name, const std::string& exchange, const std::vector<std::string>& queues);
std::shared_ptr<Connection> Registered(const std::string& name);

// Connects the registered connection; for "publish" then runs its sending loop on the calling
// thread until the stop.
void NewConnect(const std::string& name, const utils::StopToken& stop = {});

// Acknowledges a task: an AMQP delivery on the channel it came from; an MQTT task by
// clearing its retained message.
void Ack(const Delivery& delivery);
void Ack(const Message& message);

// TLS material for the AMQP brokers: the trusted root, client certificate and key.
AmqpEndpoint TlsConfig();

}  // namespace agent::msgq
