/*
 * Keeps named AMQP connections in a process-wide registry, each guarding its link, broker identity
 * and error channel with mu_. Reconnect closes the old link and runs Connect on a timed thread,
 * retrying with growing pauses and panicking when attempts run out. Connect dials the first broker
 * that answers, declares and binds each queue, and installs a close monitor that reports the
 * link's end into the error channel. The publish loop drains the outbound queue and reconnects
 * when that channel reports or when a hundred sends have failed. It re-queues whatever it could
 * not send.
 */
#include "msgq/amqp_connection.hpp"

#include "utils/thread.hpp"
#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/discovery.hpp"
#include "msgq/local_messages.hpp"
#include "msgq/trusted_roots.hpp"
#include "utils/clock.hpp"
#include "utils/go.hpp"
#include "utils/retry.hpp"
#include "utils/json_text.hpp"
#include "utils/uuid.hpp"

namespace agent::msgq {

namespace {

std::mutex registryMu;
// Each name gets one Connection for the life of the process, and entries are never removed.
std::map<std::string, std::shared_ptr<Connection>> registry;

// The text the close monitors send: "Exception (%d) Reason: %q".
std::string Exception(int code, const std::string& reason) {
  return "Exception (" + std::to_string(code) + ") Reason: " + nlohmann::json(reason).dump();
}

std::optional<std::string> TextSetting(const std::string& key) { return boot::Config().Text(key); }

}  // namespace

Connection::Connection(std::string connectionName, std::string exchangeName, std::vector<std::string> queueNames)
    : name(std::move(connectionName)), exchange(std::move(exchangeName)), queues(std::move(queueNames)) {}

std::string Connection::node() const {
  std::lock_guard lock(mu_);
  return node_;
}
std::string Connection::ip() const {
  std::lock_guard lock(mu_);
  return ip_;
}
int Connection::port() const {
  std::lock_guard lock(mu_);
  return port_;
}
std::shared_ptr<utils::Chan<utils::Error>> Connection::Err() {
  std::lock_guard lock(mu_);
  return err_;
}
std::shared_ptr<AmqpLink> Connection::Link() {
  std::lock_guard lock(mu_);
  return link_;
}

utils::Error Connection::Publish(const std::string& payload, const std::string& key) {
  msgq::Publish(payload, key);
  return utils::Error();
}

// Fills in only the certificate files; DialMq adds the host, port, credentials and the tls flag.
AmqpEndpoint TlsConfig() {
  AmqpEndpoint ep;
  const boot::PlatformServices& s = boot::Services();
  ep.caFile = AmqpRootFile();
  ep.certFile = s.mqCert;
  ep.keyFile = s.mqKey;
  return ep;
}

utils::Error Connection::DialMq() {
  std::vector<hostInfo> brokers = getHostInfo().amqp;
  utils::Error last("dial: no AMQP broker is known (discovery and mq.hosts gave none)");
  for (const auto& broker : brokers) {
    auto scheme = TextSetting("mq.protocol");
    auto user = TextSetting("mq.user");
    auto password = TextSetting("mq.passwd");
    // A missing setting fails every broker the same way, so the error returned in that case names
    // the settings.
    if (!scheme || !user || !password) {
      last = utils::Error("dial: the settings mq.protocol, mq.user and mq.passwd must be texts");
      log::Error(name, "Error in creating rabbitmq connection error is ", last);
      continue;
    }
    log::Info(name, "Dial mq using", broker.Ip, broker.Port);
    AmqpEndpoint ep = TlsConfig();
    ep.tls = *scheme == "amqps";
    ep.host = broker.Ip;
    ep.port = broker.Port;
    ep.user = *user;
    ep.password = *password;
    auto link = AmqpLink::Dial(ep);
    if (!link) {
      last = link.error();
      log::Error(name, "Error in creating rabbitmq connection error is ", last);
      continue;
    }
    // The link and the broker identity are stored together under one lock, so node, ip and port
    // match the link dialled last.
    std::lock_guard lock(mu_);
    link_ = *link;
    node_ = broker.Node;
    ip_ = broker.Ip;
    port_ = broker.Port;
    return utils::Error();
  }
  return last;
}

utils::Error Connection::Connect() {
  // Each attempt gets a fresh channel of capacity one. The close monitor below reports into this
  // channel, not into whatever err_ holds later.
  auto err = std::make_shared<utils::Chan<utils::Error>>(1);
  {
    std::lock_guard lock(mu_);
    err_ = err;
  }
  if (utils::Error e = DialMq()) return e;
  std::shared_ptr<AmqpLink> link = Link();
  // Each queue is bound to the topic exchange with its own name as routing key, and queues whose
  // names contain "system" are also bound to the fanout exchange. The first failure returns with
  // the link still open; the next attempt's Close shuts it.
  for (const auto& queue : queues) {
    if (utils::Error e = link->DeclareQueue(queue)) {
      log::Error("error in declaring the queue ", e);
      return e;
    }
    if (utils::Error e = link->DeclareExchange(exchange, "topic")) {
      log::Error("Error in " + exchange + " Exchange Declare: " + e.Text());
      return e;
    }
    if (utils::Error e = link->BindQueue(queue, exchange, queue)) {
      log::Error("Queue  Bind error: ", e);
      return e;
    }
    if (queue.find("system") != std::string::npos) {
      if (utils::Error e = link->DeclareExchange("global.config.exchange", "fanout")) {
        log::Error("Error in Exchange Declare: " + e.Text());
        return e;
      }
      if (utils::Error e = link->BindQueue(queue, "global.config.exchange", queue)) {
        log::Error("Queue  Bind  error: ", e);
        return e;
      }
    }
  }
  // The close monitor: the end of the link reaches the owning task through Err.
  const bool publishing = name == "publish";
  link->OnClose([err, publishing](const std::string& scope, int code, const std::string& reason) {
    std::string prefix = scope == "channel" ? "rmq channel err Closed, err is " : "rmq connect err Closed, err is ";
    err->Put(utils::Error(prefix + Exception(code, reason)));
    // The sending loop waits on the outbound queue: a message without a key wakes it to look
    // at the link (a full queue wakes it soon anyway).
    if (publishing) AmqpOutbound().TryPut(Message{});
  });
  return utils::Error();
}

utils::Error Connection::Close() {
  // The link and channel are taken out under the lock and closed after it, so other threads'
  // accessors are not held while the link closes. Afterwards, Link and Err return null.
  std::shared_ptr<AmqpLink> link;
  std::shared_ptr<utils::Chan<utils::Error>> err;
  {
    std::lock_guard lock(mu_);
    link = std::move(link_);
    err = std::move(err_);
  }
  if (err) err->Close();  // a monitor still waiting to report ends quietly
  if (!link) return utils::Error();
  utils::Error e = link->Close();
  log::Info(name, "Close mq channel");
  log::Info(name, "Close mq connection");
  return e;
}

utils::Error Connection::Reconnect(const utils::StopToken& stop) {
  BrokerFigures& figures = Figures();
  // amqpStatus is 2 while reconnecting and is set to 1 only after a successful attempt.
  figures.amqpStatus = 2;
  if (IsShutdown) stop.SleepFor(std::chrono::seconds(60));
  // Each attempt first closes the old link. A connect that gives no answer within
  // kConnectTimeLimit (an hour) panics.
  auto attempt = [&](int index) -> utils::Error {
    Close();
    auto result = std::make_shared<utils::Chan<utils::Error>>(1);
    // The attempt runs on its own thread only so a hung connect can be timed; it is
    // joined once it answers, so no attempt outlives the connection or the process.
    utils::Thread connecting("amqp-connect", [this, result](const utils::StopToken&) { result->Put(Connect()); });
    auto outcome = result->GetFor(kConnectTimeLimit);
    if (!outcome) {
      connecting.Detach();  // stuck in the network; the panic ends the process anyway
      log::Panic(name, "Reconnect timeout badly, agent restart");
    }
    connecting.Join();
    ++figures.amqpAttempts;
    if (*outcome) return *outcome;
    nlohmann::json report = boot::GetVendorInterfaceMap();
    report["MqNode"] = node();
    report["MqName"] = name;
    report["MqIp"] = ip();
    std::string text = utils::JsonText(report);
    // The report is sent from a task of its own, so the attempt does not wait on the send.
    utils::Go([text] { msgq::Publish(text, "agent.report.mqconn"); });
    log::Info(name, "MQ-RECONNECT SUCCESS on ", index + 1, "times", text);
    figures.amqpStatus = 1;
    return utils::Error();
  };
  auto failed = [this](int failures, const utils::Error& e) {
    log::Error(name, "Reconnect failed ", failures, "times", e);
    // Only an untrusted chain asks the daemon for a recovery (fresh roots and keys); a
    // certificate made out to another name is the broker's to mend.
    if (e.Code() == kBrokerCertificateUntrusted) {
      std::string daemonSock = boot::Runtime().daemonSock;
      utils::Go([daemonSock] { ReportJson2Msgq(daemonSock, 256, {{"Agent", "1"}}); });
    }
  };
  // The last failure pauses too before the worker ends and the daemon starts another.
  const utils::RetrySchedule schedule{.attempts = kReconnectAttempts,
                                      .pause = [](int failures) { return kReconnectPauseStep * failures; },
                                      .pauseAfterLast = true};
  // Pauses grow linearly: 120 s after the first failure, 240 s after the second, and 3,600 s after
  // the thirtieth, about 15.5 hours in all.
  utils::Error last = utils::Retry(schedule, stop, attempt, failed);
  // An empty error means success, and a stop returns the last failure; only running out of
  // attempts panics.
  if (!last || stop.StopRequested()) return last;
  log::Panic(name, "Reconnect failed badly, agent restart");
}

void Connection::publishLoop(const utils::StopToken& stop) {
  // Counts sends that failed since the last forced reconnect; at 100, the loop reconnects without
  // waiting for the link to report.
  int failures = 0;
  while (!stop.StopRequested()) {
    if (failures == 100) {
      Reconnect(stop);
      failures = 0;
    }
    if (auto err = Err(); err) {
      // TryGet takes the error out, so one reported link end causes one reconnect.
      if (auto e = err->TryGet(); e && *e) {
        log::Error("publish connection connect failed, err is ", *e);
        Reconnect(stop);
        continue;
      }
    }
    auto msg = AmqpOutbound().Get(stop);
    if (!msg) return;
    if (msg->Key.empty()) continue;  // a wake-up
    std::shared_ptr<AmqpLink> link = Link();
    // A message is sent only when a link exists, is open and has an exchange name set, and each
    // send gets a new UUID.
    if (link && link->Open() && !exchange.empty()) {
      utils::Error e = link->Publish("agent", msg->Key, msg->Payload, utils::NewUuid());
      if (!e) continue;
      log::Error("发送消息失败msg:", e, msg->Key, msg->Payload);
    } else {
      log::Error("publish msg failed", link && link->Open() ? "open" : "closed", exchange);
    }
    // The unsent message goes back into the queue from a task of its own, so this loop, the
    // queue's reader, never waits to put into it. A one-second pause follows.
    utils::Go([m = *msg] { AmqpOutbound().Put({"", m.Key, m.Payload, false}); });
    stop.SleepFor(std::chrono::seconds(1));
    ++failures;
  }
}

utils::Result<std::map<std::string, DeliveryStream>> Connection::Consume() {
  std::shared_ptr<AmqpLink> link = Link();
  if (!link) return utils::Fail(utils::Error("amqp: channel/connection is not open"));
  std::map<std::string, DeliveryStream> streams;
  // Consuming is all or nothing: the first queue that fails returns its error, and no streams are
  // returned.
  for (const auto& queue : queues) {
    auto stream = link->Consume(queue);
    if (!stream) return utils::Fail(stream.error());
    streams[queue] = *stream;
  }
  return streams;
}

utils::Thread Connection::HandleConsumedDeliveries(DeliveryStream stream, DeliveryHandler handler,
                                                   std::shared_ptr<Connection> publishing) {
  // The handler, stream and publishing connection move into the thread, and the caller owns the
  // returned Thread.
  return utils::Thread("amqp-consume", [handler = std::move(handler), publishing = std::move(publishing),
                                        stream = std::move(stream)](const utils::StopToken& stop) {
    handler(publishing, stream, stop);
  });
}

void RegisterConnection(const std::string& name, const std::string& exchange, const std::vector<std::string>& queues) {
  std::lock_guard lock(registryMu);
  // The first registration of a name wins; later calls with another exchange or other queues
  // change nothing.
  if (!registry.contains(name)) registry[name] = std::make_shared<Connection>(name, exchange, queues);
}

std::shared_ptr<Connection> Registered(const std::string& name) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

void NewConnect(const std::string& name, const utils::StopToken& stop) {
  std::shared_ptr<Connection> conn = Registered(name);
  if (!conn) {
    log::Error("no connection registered as", name);
    return;
  }
  // Reconnect's result is not checked, because it returns only on success or stop and panics
  // otherwise.
  conn->Reconnect(stop);
  if (name == "publish") conn->publishLoop(stop);
}

void Ack(const Delivery& delivery) {
  log::Info("RMQ-Ack");
  // The delivery holds its link weakly, so a pending acknowledgement does not keep a closed link
  // alive.
  std::shared_ptr<AmqpLink> link = delivery.link.lock();
  // A delivery of a channel that has since closed cannot be acknowledged on the new one:
  // the broker would reject the unknown tag and close the channel. It will be redelivered.
  if (!link || !link->Open()) {
    log::Error("RMQ-Ack dropped: the channel of delivery", delivery.deliveryTag, "is closed");
    return;
  }
  if (utils::Error e = link->Ack(delivery)) log::Error("RMQ-Ack dropped:", e);
}

void Ack(const Message& message) {
  if (boot::Runtime().platform == "zezev") return;
  log::Info("MQTT-Ack", message.Key);
  // An empty payload under the task's key clears its retained message.
  Message clearing{"", message.Key, "", true};
  if (MqttOutbound().TryPut(clearing)) return;
  // The queue is full: a task beside the caller waits for room, so the intake goes on.
  utils::Go([clearing] { MqttOutbound().Put(clearing); });
}

}  // namespace agent::msgq
