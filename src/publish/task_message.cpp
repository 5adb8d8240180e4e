/*
 * Sends the shared acknowledgement of a received delivery or message at most once across all
 * copies, and only when there is a state to acknowledge.
 */
#include "publish/task_message.hpp"

#include "msgq/amqp_connection.hpp"

namespace agent::publish {

void TaskMessage::Ack() const {
  if (!state_ || state_->acked.exchange(true)) return;
  std::visit([](const auto& m) { msgq::Ack(m); }, state_->message);
}

}  // namespace agent::publish
