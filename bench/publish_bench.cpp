// Connects an MQTT session, waits for a line on standard input, then hands N messages to
// Publish as fast as the caller can and stays connected so they can be delivered (the
// benchmark script ends it).
//   publish_bench <platform.yaml> <count>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <fstream>
#include <iterator>
#include <string>

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "msgq/mqtt_link.hpp"
#include "msgq/outbound.hpp"

int main(int argc, char** argv) {
  using namespace agent;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <platform.yaml> <count>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto config = boot::ConfigTree::Parse(yaml);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().Text().c_str());
    return 1;
  }
  boot::MutableConfig() = *config;
  boot::LoadPlatformServices();
  boot::MutableSettingsMap() = {{"Sn", "BENCH1"}};
  boot::SetAmqpEnabled(false);
  boot::SetMqttEnabled(true);
  msgq::MqttConnect();
  // Connected: wait for the go (a line on standard input), so only the handing over is timed.
  std::fprintf(stderr, "connected\n");
  std::string go;
  std::getline(std::cin, go);
  int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) msgq::Publish("bench message number " + std::to_string(i), "agent.bench");
  std::fprintf(stderr, "handed over %d messages\n", count);
  for (;;) ::pause();
}
