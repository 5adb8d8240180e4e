// One AMQP 0-9-1 connection over TLS with its single channel, on rabbitmq-c. The library is
// not thread-safe, so every call on the connection happens under one lock. A thread of the
// link's own waits on the socket without the lock and takes it only to read what arrived:
// deliveries, heartbeats (which it also sends while the link is idle) and close notices.
#pragma once

#include <amqp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "utils/chan.hpp"
#include "utils/error.hpp"

namespace agent::msgq {

class AmqpLink;

// A task delivered on a consumed queue. Acknowledged through the link it came from.
struct Delivery {
  std::string body;
  std::string routingKey;
  std::string exchange;
  std::string messageId;
  std::uint64_t deliveryTag = 0;
  bool redelivered = false;
  std::weak_ptr<AmqpLink> link;
};

struct AmqpEndpoint {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string caFile;    // the only trusted root
  std::string certFile;  // client certificate
  std::string keyFile;   // its key
  int heartbeatSeconds = 10;
  bool tls = true;  // "amqps"; plain TCP for "amqp"
};

// Codes of dial errors that callers act on (utils::Error::Code).
inline constexpr int kBrokerCertificateUntrusted = 0x10001;  // the chain does not lead to a trusted root
inline constexpr int kBrokerNameMismatch = 0x10002;          // trusted, but made out to another name

class AmqpLink : public std::enable_shared_from_this<AmqpLink> {
 public:
  // Dials, logs in and opens channel 1. The link's reader thread starts at once.
  static utils::Result<std::shared_ptr<AmqpLink>> Dial(const AmqpEndpoint& endpoint);
  ~AmqpLink();

  // Called once, from the reader thread, when the broker or the network ends the link
  // (not after Close): "connection" or "channel", with the broker's code and reason.
  using CloseHandler = std::function<void(const std::string& scope, int code, const std::string& reason)>;
  void OnClose(CloseHandler handler);

  utils::Error DeclareQueue(const std::string& queue);
  utils::Error DeclareExchange(const std::string& exchange, const std::string& kind);
  utils::Error BindQueue(const std::string& queue, const std::string& exchange, const std::string& routingKey);
  utils::Error Publish(const std::string& exchange, const std::string& routingKey, const std::string& body,
                       const std::string& messageId);
  // Starts a consumer with manual acknowledgement; deliveries arrive on the returned queue.
  utils::Result<std::shared_ptr<utils::Chan<Delivery>>> Consume(const std::string& queue);
  // Acknowledges one delivery of this link. Deliveries of an earlier link are refused.
  utils::Error Ack(const Delivery& delivery);

  bool Open() const { return open_.load(); }
  // Orderly close of channel and connection; idempotent.
  utils::Error Close();

 private:
  AmqpLink() = default;
  void ReadLoop();
  void HandleClosed(const std::string& scope, int code, const std::string& reason);
  utils::Error RpcError(const std::string& what);

  std::atomic<long> verifyResult_{0};  // X509_V_OK until a TLS verification fails
  std::mutex mu_;  // every rabbitmq-c call on conn_
  amqp_connection_state_t conn_ = nullptr;
  int fd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> open_{false};
  std::atomic<bool> stop_{false};
  std::thread reader_;
  CloseHandler onClose_;
  std::mutex consumersMu_;
  std::shared_ptr<utils::Chan<Delivery>> deliveries_;
};

}  // namespace agent::msgq
