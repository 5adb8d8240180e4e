/*
 * Runs the self-check's network steps and records each one in a CheckReport as a pass, or as a
 * failure with a hint. CheckLinks first resolves the discovery and file-service host names, then
 * asks discovery for broker lists. For each enabled transport it tries every broker over TCP, then
 * TLS, then a login. A failure ends only that broker's remaining steps, so one report lists every
 * broken link. The MQTT login uses a client id of its own.
 */
#include "check/broker_checks.hpp"

#include <mosquitto.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "check/tls_probe.hpp"
#include "msgq/amqp_connection.hpp"
#include "msgq/amqp_link.hpp"
#include "msgq/discovery.hpp"
#include "msgq/mqtt_link.hpp"
#include "msgq/trusted_roots.hpp"
#include "utils/clock.hpp"
#include "utils/env.hpp"
#include "utils/url.hpp"

namespace agent::check {

namespace {

// Bounds each TCP connect, each TLS probe and the wait for the MQTT login answer.
constexpr std::chrono::seconds kStepLimit{10};
// Certificates closer to their end than this are named in the report.
constexpr long kRenewWithinDays = 30;

std::string Where(const std::string& host, int port) {
  // A host containing a colon is an IPv6 literal and gets brackets, so "::1" with port 8883 gives
  // "[::1]:8883".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Validity(long days) {
  std::string text = "certificate valid " + std::to_string(days) + (days == 1 ? " more day" : " more days");
  // 29 days adds the renewal note and 30 does not; 1 day reads "1 more day".
  if (days < kRenewWithinDays) text += " (renew it soon)";
  return text;
}

std::string ResolverNote() {
  const std::string server = utils::Getenv("DOT_NAMESERVER");
  // Reads the variable anew for each check, so a resolver set through SetDotServer shows here.
  return server.empty() ? "the box's resolvers" : "DOT_NAMESERVER " + server;
}

void CheckNames(CheckReport& report, const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    // Addresses need no lookup and are skipped without a report line.
    if (utils::IsAddress(host)) continue;
    addrinfo hints{};
    // Limiting the lookup to stream sockets avoids listing each address once per socket type; any
    // result counts as a pass.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string what = "name resolution of " + host + " through " + ResolverNote();
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      report.Fail(what, ::gai_strerror(rc),
                  "check the resolvers the box uses (DOT_NAMESERVER, /etc/resolv.conf) and that the name is right");
      continue;
    }
    ::freeaddrinfo(found);
    report.Pass(what);
  }
}

// Asks discovery as the worker does; the broker lists it gives, completed from the settings.
msgq::DiscoveryResult CheckDiscovery(CheckReport& report) {
  msgq::DiscoveryResult hosts;
  const std::string url = msgq::DiscoveryUrl();
  const std::string what = "discovery service " + url;
  // Passes the current Unix time in seconds as text.
  auto answer = msgq::RequestDiscovery(std::to_string(utils::UnixNow()));
  if (!answer) {
    report.Fail(what, answer.error().Text(),
                "the box cannot reach it: check the network and any proxy, and that https.ca holds the root of the "
                "service's certificate");
  } else if (const auto doc = nlohmann::json::parse(answer->body, nullptr, false);
             answer->status != 200 || !doc.is_object() || !doc.contains("code") || doc["code"] != 200) {
    report.Fail(what,
                "refused the request (HTTP " + std::to_string(answer->status) +
                    (doc.is_object() && doc.contains("code") ? ", code " + doc["code"].dump() : std::string()) + ")",
                "discovery.key and discovery.text must be the platform's values for this installation");
  } else {
    hosts = msgq::parseResp2Ret(answer->body);
    report.Pass(what + " answers and accepts the signature");
  }
  // Fallbacks from the settings are added even when discovery failed, so the brokers can still be
  // checked.
  msgq::AddConfiguredFallbacks(hosts);
  return hosts;
}

// A login with a client id of its own and a clean session, so the worker's session is left alone.
std::string MqttLogin(const msgq::Broker& b, const std::string& serial) {
  // The library is initialised once per process, however many brokers are checked.
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  struct State {
    int connack = -1;
  } state;
  // The id is the serial, then "-check-", then the process id, for example "SN1-check-1234".
  const std::string id = serial + "-check-" + std::to_string(::getpid());
  // The second argument, true, asks for a clean session.
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> c(mosquitto_new(id.c_str(), true, &state), mosquitto_destroy);
  if (!c) return "cannot make an MQTT client";
  mosquitto_int_option(c.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_username_pw_set(c.get(), "agent", boot::Config().String("mqtt.passwd").c_str());
  const std::string root = msgq::NewTlsConfig();
  // An empty root string passes no CA file at all.
  mosquitto_tls_set(c.get(), root.empty() ? nullptr : root.c_str(), nullptr, nullptr, nullptr, nullptr);
  // connack stays -1 until the broker answers; the callback stores the broker's return code.
  mosquitto_connect_callback_set(c.get(), [](mosquitto*, void* user, int rc) { static_cast<State*>(user)->connack = rc; });
  // Uses a 30-second keepalive.
  if (int rc = mosquitto_connect(c.get(), b.host.c_str(), b.port, 30); rc != MOSQ_ERR_SUCCESS)
    return mosquitto_strerror(rc);
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  // Polls in 100 ms steps until an answer arrives or the deadline passes; a loop error ends the
  // wait only when no answer has come yet.
  while (state.connack == -1 && std::chrono::steady_clock::now() < deadline)
    if (int rc = mosquitto_loop(c.get(), 100, 1); rc != MOSQ_ERR_SUCCESS && state.connack == -1)
      return mosquitto_strerror(rc);
  if (state.connack == -1) return "no answer within " + std::to_string(kStepLimit.count()) + " s";
  // A nonzero CONNACK code is turned into its text, such as a refused password.
  if (state.connack != 0) return mosquitto_connack_string(state.connack);
  mosquitto_disconnect(c.get());
  // Empty text means the login passed.
  return "";
}

std::string TlsHint(const utils::Error& e, const char* rootSetting) {
  // Maps ProbeTls error codes to hints; any other code is read as the broker ending the handshake.
  switch (e.Code()) {
    case kTlsUntrusted:
      return std::string("the broker's certificate does not lead to the trusted root: set ") + rootSetting +
             " to the platform's root, or have the broker serve its whole chain";
    case kTlsNameMismatch:
      return "the certificate is made out to another name: use the broker's name as its certificate gives it";
    case kTlsClientRefused:
      return "mq.cert and mq.key must be the box's client certificate and its key (PEM)";
    default:
      return "the broker ended the handshake: check that this port speaks TLS";
  }
}

// Opens a TCP connection and closes it at once. Returning false tells the caller to skip TLS and
// login for that broker.
bool ReachTcp(CheckReport& report, const std::string& kind, const std::string& host, int port) {
  const std::string what = kind + " broker " + Where(host, port);
  auto fd = ConnectTcp(host, port, kStepLimit);
  if (!fd) {
    report.Fail(what + " over TCP", fd.error().Text(),
                "the box cannot reach the broker: check the network, firewalls (port " + std::to_string(port) +
                    ") and the broker list");
    return false;
  }
  ::close(*fd);
  report.Pass(what + " over TCP");
  return true;
}

void CheckMqtt(CheckReport& report, const std::vector<msgq::hostInfo>& brokers, const std::string& serial) {
  if (brokers.empty()) {
    report.Fail("MQTT brokers", "none known", "discovery gave none and mqtt.hosts is empty: set mqtt.hosts");
    return;
  }
  for (const auto& h : brokers) {
    // An MQTT entry carries host and port in one text for ParseBroker, while an AMQP entry has
    // separate Ip and Port.
    const msgq::Broker b = msgq::ParseBroker(h.Ip);
    const std::string what = "MQTT broker " + Where(b.host, b.port);
    if (!ReachTcp(report, "MQTT", b.host, b.port)) continue;
    // MQTT is always probed for TLS, against the root from NewTlsConfig.
    auto days = ProbeTls({.host = b.host, .port = b.port, .caFile = msgq::NewTlsConfig(), .timeout = kStepLimit});
    if (!days) {
      report.Fail(what + " TLS", days.error().Text(), TlsHint(days.error(), "mqtt.ca"));
      continue;
    }
    report.Pass(what + " TLS with the trusted root, " + Validity(*days));
    if (std::string refused = MqttLogin(b, serial); !refused.empty())
      report.Fail(what + " login", refused, "mqtt.passwd must be the broker's password for this installation");
    else
      report.Pass(what + " login");
  }
}

void CheckAmqp(CheckReport& report, const std::vector<msgq::hostInfo>& brokers) {
  if (brokers.empty()) {
    report.Fail("AMQP brokers", "none known", "discovery gave none and mq.hosts is empty: set mq.hosts");
    return;
  }
  // AMQP is probed for TLS only when mq.protocol is "amqps"; plain links go straight to the login.
  const bool tls = boot::Config().Text("mq.protocol") == "amqps";
  for (const auto& h : brokers) {
    const std::string what = "AMQP broker " + Where(h.Ip, h.Port);
    if (!ReachTcp(report, "AMQP", h.Ip, h.Port)) continue;
    // Starts from the worker's TLS endpoint (CA, client certificate and key), then sets the host,
    // port and credentials.
    msgq::AmqpEndpoint ep = msgq::TlsConfig();
    ep.tls = tls;
    ep.host = h.Ip;
    ep.port = h.Port;
    ep.user = boot::Config().String("mq.user");
    ep.password = boot::Config().String("mq.passwd");
    if (tls) {
      auto days = ProbeTls({.host = ep.host, .port = ep.port, .caFile = ep.caFile, .certFile = ep.certFile,
                            .keyFile = ep.keyFile, .timeout = kStepLimit});
      if (!days) {
        report.Fail(what + " TLS", days.error().Text(), TlsHint(days.error(), "mq.ca"));
        continue;
      }
      // The box's own certificate validity goes into the same pass line; failing to read it does
      // not fail the step.
      auto own = CertificateDaysLeft(ep.certFile);
      report.Pass(what + " TLS with the client certificate, broker's " + Validity(*days) + ", box's " +
                  (own ? Validity(*own) : own.error().Text()));
    }
    // A real AMQP login. The link is closed right away and any close error is ignored.
    auto link = msgq::AmqpLink::Dial(ep);
    if (!link) {
      report.Fail(what + " login", link.error().Text(), "mq.user and mq.passwd must be the broker's account for this box");
      continue;
    }
    (void)(*link)->Close();
    report.Pass(what + " login");
  }
}

std::string HostOf(const std::string& url) {
  auto u = utils::ParseUrl(url);
  // An unparsable URL gives "", which CheckLinks skips.
  return u ? u->host : "";
}

}  // namespace

void CheckLinks(CheckReport& report, const std::string& serial) {
  std::vector<std::string> names;
  // Adds each non-empty host once, keeping the order in which they were first seen.
  auto add = [&](const std::string& host) {
    if (!host.empty() && std::find(names.begin(), names.end(), host) == names.end()) names.push_back(host);
  };
  add(HostOf(msgq::DiscoveryUrl()));
  add(HostOf(boot::Services().fileServiceUrl));
  CheckNames(report, names);

  const msgq::DiscoveryResult hosts = CheckDiscovery(report);
  // When a switch is off, that transport's brokers are not checked at all.
  if (boot::MqttEnabled()) CheckMqtt(report, hosts.mqtt, serial);
  if (boot::AmqpEnabled()) CheckAmqp(report, hosts.amqp);
}

}  // namespace agent::check
