#include "msgq/mqtt_link.hpp"

#include <mqtt/async_client.h>

#include <thread>

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/discovery.hpp"
#include "msgq/embedded_ca.hpp"
#include "utils/clock.hpp"
#include "utils/go.hpp"
#include "utils/memory_file.hpp"

namespace agent::msgq {

namespace {

// Messages the MQTT library may hold beyond our own queue: in flight, or waiting for the link.
constexpr std::size_t kMqttLibraryBuffer = 4096;

std::string Serial() { return boot::Setting("Sn"); }

void SendingTask(std::shared_ptr<mqtt::async_client> client) {
  for (;;) {
    auto msg = MqttOutbound().Get();
    if (!msg) return;
    if (msg->Key.empty()) continue;
    for (;;) {
      try {
        client->publish(msg->Key, msg->Payload.data(), msg->Payload.size(), 1, msg->Retained);
        if (Figures().verboseMqtt) log::Info("MQTT send message success", msg->Key, msg->Payload);
      } catch (const mqtt::exception& e) {
        // The library's buffer is full (a burst, or the link is down): wait for room rather
        // than drop a report that was accepted.
        if (e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        log::Error("MQTT send message failed", msg->Key, msg->Payload, e.what());
      } catch (const std::exception& e) {
        log::Error("MQTT send message failed", msg->Key, msg->Payload, e.what());
      }
      break;
    }
  }
}

void Subscribe(std::shared_ptr<mqtt::async_client> client, const std::string& topic) {
  try {
    client->subscribe(topic, 1)->wait();
  } catch (const std::exception& e) {
    log::Error("MQTT subscribe", topic, e.what());
  }
}

}  // namespace

std::string NewTlsConfig() {
  const std::string& configured = boot::Services().mqttCa;
  if (!configured.empty()) return configured;
  auto builtIn = utils::MemoryFile("Corvane_Root_CA.crt", kMqttRootCa);
  if (!builtIn) {
    log::Error(builtIn.error());
    return "";
  }
  return *builtIn;
}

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

void connectHandler(mqtt::async_client&) {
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

void MqttConnect() {
  const std::string trustStore = NewTlsConfig();
  for (;;) {
    std::vector<hostInfo> brokers = getHostInfo().mqtt;
    auto uris = std::make_shared<mqtt::string_collection>();
    for (const auto& b : brokers) uris->push_back("ssl://" + b.Ip);
    utils::Error err;
    std::shared_ptr<mqtt::async_client> client;
    if (uris->empty()) {
      err = utils::Error("no MQTT broker is known (discovery and mqtt.hosts gave none)");
    } else {
      try {
        mqtt::create_options create(MQTTVERSION_3_1_1);
        // Reports handed over while the link is down wait for it instead of being lost.
        create.set_send_while_disconnected(true, true);
        create.set_max_buffered_messages(static_cast<int>(kMqttLibraryBuffer));
        client = std::make_shared<mqtt::async_client>((*uris)[0], Serial(), create);
        std::weak_ptr<mqtt::async_client> weak = client;
        // Called before each automatic reconnection (not before the first connect).
        client->set_update_connection_handler([](mqtt::connect_data&) {
          reconnectingHandler();
          return true;
        });
        client->set_connected_handler([weak](const std::string&) {
          auto c = weak.lock();
          if (!c) return;
          connectHandler(*c);
          // Waiting for the broker's answers here would stall the library's thread.
          utils::Go([c] {
            Subscribe(c, Serial() + "/publish/#");
            Subscribe(c, Serial() + "/forward/#");
          });
        });
        client->set_connection_lost_handler([](const std::string& cause) { connectLostHandler(cause); });
        client->set_message_callback([](mqtt::const_message_ptr m) {
          messagePubHandler(m->get_topic(), m->get_payload_str());
        });

        mqtt::ssl_options ssl;
        ssl.set_trust_store(trustStore);
        ssl.set_enable_server_cert_auth(true);
        ssl.set_verify(true);
        mqtt::connect_options opts;
        opts.set_servers(uris);
        opts.set_user_name("agent");
        opts.set_password(boot::Config().String("mqtt.passwd"));
        opts.set_keep_alive_interval(std::chrono::seconds(300));
        opts.set_connect_timeout(std::chrono::seconds(30));
        opts.set_clean_session(false);
        opts.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(10));
        opts.set_ssl(ssl);
        opts.set_mqtt_version(MQTTVERSION_3_1_1);
        ++Figures().mqttAttempts;
        client->connect(opts)->wait();
      } catch (const std::exception& e) {
        err = utils::Error(e.what());
      }
    }
    if (!err) {
      log::Info("MQTT init connecting success");
      Figures().mqttStatus = 1;
      utils::Go([client] { SendingTask(client); });
      // The client lives for the rest of the process.
      static std::shared_ptr<mqtt::async_client> keep;
      keep = client;
      return;
    }
    log::Error("MQTT init connecting error", err);
    Figures().mqttStatus = 0;
    utils::Sleep(kMqttRetryPause);
  }
}

}  // namespace agent::msgq
