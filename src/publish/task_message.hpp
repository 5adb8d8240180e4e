// The received message a task came in, kept only to acknowledge it. Every copy shares one
// acknowledgement: the first Ack sends it, later ones do nothing. An array message is
// acknowledged once by intake and its business entries must not acknowledge it again (an
// AMQP broker closes the channel on a second acknowledgement of one delivery).
#pragma once

#include <atomic>
#include <memory>
#include <variant>

#include "msgq/amqp_link.hpp"
#include "msgq/outbound.hpp"

namespace agent::publish {

class TaskMessage {
 public:
  TaskMessage() = default;  // nothing to acknowledge
  explicit TaskMessage(msgq::Delivery delivery) : state_(std::make_shared<State>(std::move(delivery))) {}
  explicit TaskMessage(msgq::Message message) : state_(std::make_shared<State>(std::move(message))) {}

  void Ack() const;
  bool Acknowledged() const { return state_ && state_->acked.load(); }

 private:
  struct State {
    explicit State(msgq::Delivery d) : message(std::move(d)) {}
    explicit State(msgq::Message m) : message(std::move(m)) {}
    std::variant<msgq::Delivery, msgq::Message> message;
    std::atomic<bool> acked{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace agent::publish
