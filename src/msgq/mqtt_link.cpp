#include "msgq/mqtt_link.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "utils/thread.hpp"
#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/discovery.hpp"
#include "msgq/trusted_roots.hpp"
#include "utils/clock.hpp"
#include "utils/retry.hpp"

// The session runs on libmosquitto, driven by one network thread of our own: it reads and
// writes the socket, and when the link drops it reconnects, at most 10 seconds apart, moving
// through the discovered brokers in turn. Sending tasks publish from other threads (the
// library locks its state for that).

namespace agent::msgq {

namespace {

constexpr int kKeepAliveSeconds = 300;
constexpr auto kConnectTimeLimit = std::chrono::seconds(30);
// Every keep-alive period the link asks the broker for an answer (an unsubscription from a
// topic nobody uses, which changes nothing); without one within this time the link is taken
// for dead and made anew. libmosquitto alone would wait a whole keep-alive for its ping.
constexpr auto kProbeInterval = std::chrono::seconds(kKeepAliveSeconds);
constexpr auto kProbeTimeLimit = std::chrono::seconds(10);
// The network loop wakes at least this often, so the library's own keep-alive runs in time.
constexpr auto kLongestNetworkWait = std::chrono::milliseconds(kKeepAliveSeconds * 1000 / 2);
// Reports handed to the library while the link is down; beyond this the sending task waits
// for the link instead of growing the library's queue without end.
constexpr int kOfflineLimit = 4096;

struct Session {
  mosquitto* client = nullptr;
  std::vector<Broker> brokers;
  std::size_t current = 0;
  std::atomic<int> connack{-1};  // -1 waiting, 0 accepted, >0 refused
  std::atomic<bool> connected{false};
  std::atomic<int> offline{0};
  std::atomic<int> probeMid{-1};  // the unanswered probe, -1 when none is out
};

std::string Serial() { return boot::Setting("Sn"); }
std::string ProbeTopic() { return Serial() + "/probe"; }

}  // namespace

// "host:port" as discovery gives it (an IPv6 address in brackets keeps its colons).
Broker ParseBroker(const std::string& text) {
  Broker b;
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    b.host = text;
    b.port = 8883;
  } else {
    b.host = text.substr(0, colon);
    b.port = std::atoi(text.substr(colon + 1).c_str());
  }
  if (b.host.size() > 2 && b.host.front() == '[' && b.host.back() == ']') b.host = b.host.substr(1, b.host.size() - 2);
  return b;
}

namespace {

void OnConnect(mosquitto* client, void* user, int rc) {
  auto* s = static_cast<Session*>(user);
  s->connack = rc;
  if (rc != 0) {
    log::Error("MQTT connect refused:", mosquitto_connack_string(rc));
    return;
  }
  s->connected = true;
  s->offline = 0;
  connectHandler();
  for (const std::string& topic : {Serial() + "/publish/#", Serial() + "/forward/#"}) {
    int err = mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
    if (err != MOSQ_ERR_SUCCESS) log::Error("MQTT subscribe", topic, mosquitto_strerror(err));
  }
}

void OnSubscribe(mosquitto*, void*, int, int count, const int* granted) {
  for (int i = 0; i < count; ++i)
    if (granted[i] > 2) log::Error("MQTT subscribe refused by the broker");
}

void OnDisconnect(mosquitto*, void* user, int rc) {
  auto* s = static_cast<Session*>(user);
  bool was = s->connected.exchange(false);
  if (was && rc != 0) connectLostHandler(rc == MOSQ_ERR_KEEPALIVE ? "the broker stopped answering" : mosquitto_strerror(rc));
}

void OnUnsubscribe(mosquitto*, void* user, int mid) {
  auto* s = static_cast<Session*>(user);
  int expected = mid;
  s->probeMid.compare_exchange_strong(expected, -1);
}

void OnMessage(mosquitto*, void*, const mosquitto_message* m) {
  std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  messagePubHandler(m->topic, payload);
}

// Sets the client up for one broker list. Nothing is connected yet.
mosquitto* NewClient(Session& s, const std::string& trustStore) {
  mosquitto* c = mosquitto_new(Serial().c_str(), false /* keep the session on the broker */, &s);
  if (c == nullptr) return nullptr;
  mosquitto_threaded_set(c, true);
  mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_username_pw_set(c, "agent", boot::Config().String("mqtt.passwd").c_str());
  if (mosquitto_tls_set(c, trustStore.empty() ? nullptr : trustStore.c_str(), nullptr, nullptr, nullptr, nullptr) !=
      MOSQ_ERR_SUCCESS)
    log::Error("MQTT: cannot use the trusted root", trustStore);
  mosquitto_tls_insecure_set(c, false);  // the broker's name is checked against its certificate
  mosquitto_connect_callback_set(c, OnConnect);
  mosquitto_disconnect_callback_set(c, OnDisconnect);
  mosquitto_message_callback_set(c, OnMessage);
  mosquitto_subscribe_callback_set(c, OnSubscribe);
  mosquitto_unsubscribe_callback_set(c, OnUnsubscribe);
  return c;
}

// One attempt on one broker: connect and wait for the broker's answer, driving the socket here.
bool ConnectOnce(Session& s, const Broker& b, std::string& why) {
  s.connack = -1;
  int rc = mosquitto_connect(s.client, b.host.c_str(), b.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    why = "ssl://" + b.host + ":" + std::to_string(b.port) + ": " +
          (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
    return false;
  }
  const auto clock = utils::GetClock();
  auto deadline = clock->Monotonic() + kConnectTimeLimit;
  while (s.connack == -1 && clock->Monotonic() < deadline) {
    rc = mosquitto_loop(s.client, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS && s.connack == -1) {
      why = "ssl://" + b.host + ":" + std::to_string(b.port) + ": " + mosquitto_strerror(rc);
      return false;
    }
  }
  if (s.connack != 0) {
    why = "ssl://" + b.host + ":" + std::to_string(b.port) + ": " +
          (s.connack == -1 ? std::string("no answer within 30 s") : mosquitto_connack_string(s.connack));
    mosquitto_disconnect(s.client);
    return false;
  }
  return true;
}

// Connects again after the link dropped: pauses of one more second per attempt, at most
// 10, moving on to the next broker after the first attempt.
void Reconnect(Session* s, const utils::StopToken& stop) {
  const utils::RetrySchedule schedule{.attempts = 0,
                                      .pause = [](int failures) { return std::chrono::seconds(std::min(failures + 1, 10)); }};
  if (!stop.SleepFor(std::chrono::seconds(1))) return;
  (void)utils::Retry(schedule, stop, [s](int attempt) {
    reconnectingHandler();
    s->current = (s->current + (attempt > 0 ? 1 : 0)) % s->brokers.size();
    std::string why;
    if (ConnectOnce(*s, s->brokers[s->current], why)) return utils::Error();
    log::Error("MQTT reconnect failed", why);
    return utils::Error(why);
  });
}

// The network thread: keeps the socket going, probes the broker every keep-alive period and
// reconnects when the link drops or a probe goes unanswered.
void NetworkLoop(Session* s, const utils::StopToken& stop) {
  auto nextProbe = utils::GetClock()->Monotonic() + kProbeInterval;
  std::chrono::steady_clock::time_point probeDeadline{};
  // The loop sleeps until the next probe or its deadline; anything queued for sending wakes
  // it (the library signals its own socket pair), and so does a stop, by queueing a harmless
  // packet (leaving the probe topic, which was never joined).
  auto waker = stop.OnStop([s] { (void)mosquitto_unsubscribe(s->client, nullptr, ProbeTopic().c_str()); });
  while (!stop.StopRequested()) {
    const auto clock = utils::GetClock();
    const auto due = (s->probeMid != -1 ? probeDeadline : nextProbe) - clock->Monotonic();
    const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(clock->RealTimeOf(due)),
                                 std::chrono::milliseconds(1), kLongestNetworkWait);
    int rc = mosquitto_loop(s->client, static_cast<int>(wait.count()), 1);
    bool lost = rc != MOSQ_ERR_SUCCESS;
    const auto now = utils::GetClock()->Monotonic();
    if (!lost && s->probeMid != -1 && now >= probeDeadline) {
      log::Error("MQTT broker did not answer within", kProbeTimeLimit.count(), "s: the link is taken for dead");
      mosquitto_disconnect(s->client);
      rc = MOSQ_ERR_KEEPALIVE;
      lost = true;
    } else if (!lost && s->probeMid == -1 && now >= nextProbe) {
      int mid = 0;
      if (mosquitto_unsubscribe(s->client, &mid, ProbeTopic().c_str()) == MOSQ_ERR_SUCCESS) {
        s->probeMid = mid;
        probeDeadline = now + kProbeTimeLimit;
      }
      nextProbe = now + kProbeInterval;
    }
    if (!lost) continue;
    OnDisconnect(s->client, s, rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_CONN_LOST : rc);
    s->probeMid = -1;
    Reconnect(s, stop);
    nextProbe = utils::GetClock()->Monotonic() + kProbeInterval;
  }
}

void SendingTask(Session* s, const utils::StopToken& stop) {
  for (;;) {
    auto msg = MqttOutbound().Get(stop);
    if (!msg) return;
    if (msg->Key.empty()) continue;
    // While the link is down the library keeps what it is handed and sends it on reconnection;
    // past the limit, wait for the link rather than queue without end.
    while (!s->connected && s->offline >= kOfflineLimit && !stop.StopRequested())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int rc = mosquitto_publish(s->client, nullptr, msg->Key.c_str(), static_cast<int>(msg->Payload.size()),
                               msg->Payload.data(), 1, msg->Retained);
    if (rc == MOSQ_ERR_NO_CONN) {
      ++s->offline;  // queued by the library for the next connection
    } else if (rc != MOSQ_ERR_SUCCESS) {
      log::Error("MQTT send message failed", msg->Key, msg->Payload, mosquitto_strerror(rc));
      continue;
    }
    if (Figures().verboseMqtt) log::Info("MQTT send message success", msg->Key, msg->Payload);
  }
}

}  // namespace

std::string NewTlsConfig() { return MqttRootFile(); }

void messagePubHandler(const std::string& topic, const std::string& payload) {
  if (payload.empty()) return;  // our own clearing messages come back this way
  const std::string sn = Serial();
  if (topic.starts_with(sn + "/publish/")) {
    log::Info("MQTT Received message from topic", topic, payload);
    MqttIntake().Put({"publish", topic, payload, false});
  } else if (topic.starts_with(sn + "/forward/")) {
    log::Info("MQTT Received special message from topic", topic, payload);
    MqttIntake().Put({"forward", topic, payload, false});
  }
}

void connectHandler() {
  log::Info("MQTT connected");
  Figures().mqttStatus = 1;
}

void connectLostHandler(const std::string& cause) {
  log::Info("MQTT connectLost", cause);
  Figures().mqttStatus = 2;
}

void reconnectingHandler() {
  log::Info("MQTT reconnecting");
  ++Figures().mqttAttempts;
}

bool MqttConnect(utils::ThreadGroup& loops, const utils::StopToken& stop) {
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { mosquitto_lib_init(); });
  const std::string trustStore = NewTlsConfig();
  while (!stop.StopRequested()) {
    auto session = std::make_unique<Session>();
    for (const auto& h : getHostInfo().mqtt) session->brokers.push_back(ParseBroker(h.Ip));
    std::string why = "no MQTT broker is known (discovery and mqtt.hosts gave none)";
    bool ok = false;
    if (!session->brokers.empty()) {
      session->client = NewClient(*session, trustStore);
      ++Figures().mqttAttempts;
      for (std::size_t i = 0; session->client != nullptr && i < session->brokers.size() && !ok; ++i) {
        session->current = i;
        ok = ConnectOnce(*session, session->brokers[i], why);
      }
    }
    if (ok) {
      log::Info("MQTT init connecting success");
      Figures().mqttStatus = 1;
      // The session lives for the rest of the process: a loop that does not end in time
      // when stopped is left running, and it must find its session.
      Session* s = session.release();
      loops.Add(utils::Thread("mqtt-network", [s](const utils::StopToken& loopStop) { NetworkLoop(s, loopStop); }));
      loops.Add(utils::Thread("mqtt-sending", [s](const utils::StopToken& loopStop) { SendingTask(s, loopStop); }));
      return true;
    }
    if (session->client != nullptr) mosquitto_destroy(session->client);
    log::Error("MQTT init connecting error", why);
    Figures().mqttStatus = 0;
    stop.SleepFor(kMqttRetryPause);
  }
  return false;
}

}  // namespace agent::msgq
