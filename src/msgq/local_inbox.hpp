// Reads the connections of a local socket side by side: one thread waits with poll on the
// listening socket and on every connection still sending, so a peer that connects and says
// nothing costs only its own time limit, never another peer's message. Each connection
// carries one message, ended by the peer closing its side.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "msgq/local_messages.hpp"
#include "utils/thread.hpp"

namespace agent::msgq {

class LocalInbox {
 public:
  // Called on the inbox's thread with the connection (still open, closed afterwards) and
  // what it carried. It must not wait long: every other connection waits meanwhile.
  using Handler = std::function<void(int fd, const Received& got)>;

  struct Limits {
    std::chrono::milliseconds perConnection = kReceiveTimeout;
    std::size_t maxBytes = kMaxMessageBytes;
    std::size_t maxPending = 256;  // connections read at once; later ones wait in the backlog
  };

  // Serves the listening socket (taken over, closed by the inbox) on a thread named name.
  LocalInbox(int listener, const std::string& name, Handler handler, Limits limits);
  LocalInbox(int listener, const std::string& name, Handler handler) : LocalInbox(listener, name, std::move(handler), Limits{}) {}
  ~LocalInbox();  // stops, joins, closes every connection
  LocalInbox(const LocalInbox&) = delete;
  LocalInbox& operator=(const LocalInbox&) = delete;

 private:
  void Serve(const utils::StopToken& stop);

  int listener_;
  int wake_;
  Handler handler_;
  Limits limits_;
  utils::Thread thread_;
};

}  // namespace agent::msgq
