/*
 * Both ends of the one-message-per-connection protocol. SendToSocket and MsgSnd connect, write the
 * JSON and close. ListenUnix creates the listener, and MsgRcv reads to end of stream within a
 * timeout before DecodeReportMsg turns the text into a ReportMsg. ReportJson2Msgq and
 * SendWatcherErrorReport build on MsgSnd. Failures are logged and returned as utils::Error, not
 * thrown.
 */
#include "msgq/local_messages.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <limits>

#include "boot/settings.hpp"
#include "log/log.hpp"
#include "log/write_all.hpp"
#include "utils/json_text.hpp"
#include "utils/clock.hpp"
#include "utils/text.hpp"

namespace agent::msgq {

namespace {

// For logs, a string key is shown as is and a number in decimal.
std::string KeyText(const LocalKey& key) {
  return std::holds_alternative<std::string>(key) ? std::get<std::string>(key)
                                                  : std::to_string(std::get<std::int32_t>(key));
}

}  // namespace

utils::Error SendToSocket(const std::string& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so the length has to be strictly below its size.
  // The memcpy copies size+1 bytes.
  if (path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    utils::Error e("dial unix " + path + ": path too long");
    log::Error(path, " not listened", e);
    return e;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A peer that stopped reading (a frozen process, a full backlog) costs the sender this
  // long at most, for the connection and for the write.
  if (fd >= 0) {
    const timeval limit{static_cast<time_t>(kSendTimeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error is taken from errno before close can change it. A failed socket call and a failed
    // connect share this path.
    utils::Error e = utils::Error::FromErrno("dial unix " + path);
    if (fd >= 0) ::close(fd);
    log::Error(path, " not listened", e);
    return e;
  }
  utils::Error err;
  if (!log::WriteAll(fd, bytes)) {
    err = utils::Error::FromErrno("write unix " + path);
    log::Error("write error:", err);
  }
  ::close(fd);
  return err;
}

utils::Error MsgSnd(const std::string& path, const LocalKey& key, const std::string& body) {
  // ordered_json keeps MsgBody first in the output. Exactly one of MsgKey or MsgType is added.
  nlohmann::ordered_json msg = nlohmann::ordered_json::object();
  msg["MsgBody"] = body;
  if (std::holds_alternative<std::string>(key))
    msg["MsgKey"] = std::get<std::string>(key);
  else
    msg["MsgType"] = std::get<std::int32_t>(key);
  return SendToSocket(path, utils::JsonText(msg));
}

Received DecodeReportMsg(const std::string& text) {
  Received r;
  if (utils::NestedTooDeep(text)) {
    r.err = utils::Error("json: the message nests deeper than " + std::to_string(utils::kMaxJsonDepth) + " levels");
    log::Error(r.err);
    return r;
  }
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    r.err = utils::Error(doc.is_discarded() ? "json: the message is not valid JSON" : "json: the message is not an object");
    log::Error(r.err, text);
    return r;
  }
  // Names are matched without regard to case. If differently cased copies both appear, the one
  // later in the object's key order wins.
  for (const auto& [k, v] : doc.items()) {
    if (utils::EqualFold(k, "MsgType")) {
      // Only JSON integers within int32 pass, so 3.0 and 2147483648 are rejected.
      if (!v.is_number_integer() || v.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
          v.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
        r.err = utils::Error("json: MsgType must be a 32-bit integer");
        // The first bad member stops decoding. Fields decoded before it stay in r.msg beside err.
        break;
      }
      r.msg.MsgType = static_cast<std::int32_t>(v.get<std::int64_t>());
    } else if (utils::EqualFold(k, "MsgBody") || utils::EqualFold(k, "MsgKey")) {
      if (!v.is_string() && !v.is_null()) {
        r.err = utils::Error("json: " + k + " must be a string");
        break;
      }
      (utils::EqualFold(k, "MsgBody") ? r.msg.MsgBody : r.msg.MsgKey) = v.is_null() ? "" : v.get<std::string>();
    }
  }
  if (r.err) log::Error(r.err, text);
  return r;
}

Received MsgRcv(int fd, std::chrono::milliseconds timeout) {
  Received r;
  try {
    std::string text;
    text.reserve(40960);
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // With a 5000 ms timeout the loop stops once 5000 ms have passed since entry, whatever poll
      // reported.
      if (left.count() <= 0) {
        r.err = utils::Error("read unix: no complete message within " + std::to_string(timeout.count()) + " ms");
        break;
      }
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      // A poll timeout loops back to the deadline check, which then ends the read.
      if (ready <= 0) continue;  // time is re-checked above
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // a read error ends the message like the end of the stream
      }
      // End of stream finishes the message. An immediate close gives empty text, which decodes to
      // "not valid JSON".
      if (n == 0) break;
      // Past kMaxMessageBytes (8 MiB) the message is dropped with an error rather than truncated.
      if (text.size() + static_cast<std::size_t>(n) > kMaxMessageBytes) {
        r.err = utils::Error("read unix: message larger than " + std::to_string(kMaxMessageBytes) + " bytes");
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (r.err) {
      log::Error(r.err);
      return r;
    }
    return DecodeReportMsg(text);
  } catch (const std::exception& e) {
    r.err = utils::Error(std::string("read unix: ") + e.what());
    log::Error(r.err);
    return r;
  }
}

utils::Result<int> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return utils::Fail(utils::Error("listen unix " + path + ": path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::Fail(utils::Error::FromErrno("socket"));
  // Up to 64 unaccepted connections can wait in the backlog.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    utils::Error e = utils::Error::FromErrno("listen unix " + path);
    ::close(fd);
    return utils::Fail(e);
  }
  return fd;
}

pid_t PeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the peer's credentials as they were at connect time.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

utils::Error ReportJson2Msgq(const std::string& path, const LocalKey& key, const nlohmann::json& value) {
  std::string text = utils::JsonText(value);
  if (utils::Error e = MsgSnd(path, key, text)) {
    // The failure log carries the full JSON text.
    log::Error("fail to MsgSnd[", KeyText(key), "] :", text);
    return e;
  }
  log::Debug("success to MsgSnd[", KeyText(key), "] :", text);
  return utils::Error();
}

}  // namespace agent::msgq

namespace agent::msgq {

utils::Error SendWatcherErrorReport(int flag, const std::string& msg) {
  constexpr int kWatcherMsgId = 200;
  // A copy of the vendor map. The four fields below overwrite any same-named entries in it, and
  // the report goes to the agent socket under the key "agent.report.error".
  nlohmann::json report = boot::GetVendorInterfaceMap();
  report["MsgId"] = kWatcherMsgId;
  report["Flag"] = flag;
  report["Msg"] = msg;
  report["timeStamp"] = utils::UnixNow();
  return ReportJson2Msgq(boot::Runtime().agentSock, std::string("agent.report.error"), report);
}

}  // namespace agent::msgq
