// One JSON message per Unix-socket connection between the worker, the daemon and the
// plugins: the sender connects, writes {"MsgBody":...,"MsgType":n} (or "MsgKey") and closes;
// the receiver reads to the end of the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "utils/error.hpp"

namespace agent::msgq {

struct ReportMsg {
  std::int32_t MsgType = 0;
  std::string MsgBody;
  std::string MsgKey;
};

// A message is addressed by a number ("MsgType") or a routing key ("MsgKey").
using LocalKey = std::variant<std::int32_t, std::string>;

// A peer that connects and never finishes, or sends without end, is cut off after these.
inline constexpr std::chrono::seconds kReceiveTimeout{5};
inline constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

inline constexpr std::chrono::seconds kSendTimeout{10};

// Connects to the socket at path, writes the bytes once and closes, within kSendTimeout;
// failures are logged (" not listened", "write error:") and returned.
utils::Error SendToSocket(const std::string& path, std::string_view bytes);

// Sends one message to the socket at path.
utils::Error MsgSnd(const std::string& path, const LocalKey& key, const std::string& body);

struct Received {
  ReportMsg msg;
  utils::Error err;
};
// Reads one message from an accepted connection (not closed here). Never throws.
Received MsgRcv(int fd, std::chrono::milliseconds timeout = kReceiveTimeout);

// Decodes a received text: members matched without regard to case, others ignored.
Received DecodeReportMsg(const std::string& text);

// Removes whatever is at path and listens there as a Unix stream socket (close-on-exec).
utils::Result<int> ListenUnix(const std::string& path);

// The process id of the peer of a connected Unix socket (0 when it cannot be read).
pid_t PeerPid(int fd);

// Encodes value as JSON and sends it as the body.
utils::Error ReportJson2Msgq(const std::string& path, const LocalKey& key, const nlohmann::json& value);

// An error report of the agent's own watchers (health check, resolver service) handed to the
// worker socket for the platform: a settings-map copy with "MsgId" 200, "Flag", "Msg" and
// "timeStamp".
utils::Error SendWatcherErrorReport(int flag, const std::string& msg);

}  // namespace agent::msgq
