#include "msgq/discovery.hpp"

#include <gtest/gtest.h>

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "support/brokers.hpp"
#include "support/discovery_server.hpp"
#include "utils/clock.hpp"
#include "utils/download_settings.hpp"

namespace agent::msgq {
namespace {

const char* kAnswer = R"({"code":200,"data":{
  "openapi":{"master":[{"host":"api.example"}]},
  "v6-openapi":{"master":[{"host":"api6.example"}]},
  "mqtt":{"master":[{"host":"m1:8884"},{"nohost":1}],"backup":[{"host":"m2:8884"}]},
  "v6-mqtt":{"master":[{"host":"m6:8884"}]},
  "rmq":{"master":[{"node":"rabbit@a","host":"10.0.0.1","port":5671},{"node":"rabbit@b","host":"10.0.0.2","port":5671.9},
                   {"host":"no-node","port":1}],
         "backup":[{"host":"10.0.0.3","port":5672},{"host":"bad-port","port":"5672"}]}}})";

std::vector<std::string> Describe(const std::vector<hostInfo>& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h.Node + "|" + h.Ip + "|" + std::to_string(h.Port));
  return out;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    pki = new testing::TestPki(dir->path());
    server = new testing::DiscoveryServer(pki->serverCert, pki->serverKey, "k2345678901234567890", "t234567890");
  }
  static void TearDownTestSuite() {
    delete server;
    delete pki;
    delete dir;
  }
  void SetUp() override {
    // Each test starts three days after the last one, so the day-long cache never carries over.
    static long long days = 0;
    days += 3;
    clock = std::make_shared<utils::FakeClock>(std::chrono::system_clock::time_point{
        std::chrono::seconds(1'800'000'000 + days * 86400)});
    utils::SetClock(clock);
    boot::PlatformServices& s = boot::MutableServices();
    s = boot::DefaultPlatformServices();
    s.discoverySaas = server->BaseUrl();
    s.discoverySaasV6 = server->BaseUrl();
    s.discoveryKey = "k2345678901234567890";
    s.discoveryText = "t234567890";
    s.httpsCa = pki->ca;
    boot::MutableRuntime() = boot::RuntimeSettings{};
    Configure("mq: {hosts: ['cfg1:7973', 'cfg2:5671', 'broken', 'x:y']}\nmqtt: {hosts: ['cm:8884']}\n"
              "openapi: {hosts: [capi]}\n");
    server->SetAnswer(kAnswer);
  }
  void TearDown() override {
    utils::SetClock(nullptr);
    utils::SetOnlyIpv6(false);
  }
  void Configure(const std::string& yaml) { boot::MutableConfig() = boot::ConfigTree::Parse(yaml).value(); }

  static testing::TempDir* dir;
  static testing::TestPki* pki;
  static testing::DiscoveryServer* server;
  std::shared_ptr<utils::FakeClock> clock;
};
testing::TempDir* DiscoveryTest::dir = nullptr;
testing::TestPki* DiscoveryTest::pki = nullptr;
testing::DiscoveryServer* DiscoveryTest::server = nullptr;

TEST_F(DiscoveryTest, ServiceListsComeFirstThenUsableConfiguredBrokers) {
  DiscoveryResult r = getHostInfo();
  EXPECT_EQ(Describe(r.amqp), (std::vector<std::string>{"rabbit@a|10.0.0.1|5671", "rabbit@b|10.0.0.2|5671",
                                                         "default|10.0.0.3|5672", "|cfg2|5671"}));
  EXPECT_EQ(Describe(r.mqtt), (std::vector<std::string>{"|m1:8884|0", "|m2:8884|0"}));
  EXPECT_EQ(Describe(r.openapi), (std::vector<std::string>{"|api.example|0"}));
  EXPECT_EQ(server->LastPath(), "/api/services/v2/saas");
  EXPECT_EQ(server->LastAuth().size(), 128u);
  EXPECT_EQ(server->LastAuth().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(DiscoveryTest, AnUnusableAnswerFallsBackToTheConfigurationAndIsCachedForADay) {
  for (const char* answer : {R"({"code":"200","data":{"rmq":{"master":[]}}})", "not json", R"({"code":200,"data":[]})"}) {
    EXPECT_TRUE(parseResp2Ret(answer).amqp.empty()) << answer;
  }
  server->SetAnswer(R"({"code":"200"})");
  int before = server->Requests();
  DiscoveryResult r = getHostInfo();
  EXPECT_EQ(Describe(r.amqp), (std::vector<std::string>{"|cfg1|7973", "|cfg2|5671"}));  // 7973 kept: none discovered
  EXPECT_EQ(Describe(r.mqtt), (std::vector<std::string>{"|cm:8884|0"}));
  EXPECT_EQ(Describe(r.openapi), (std::vector<std::string>{"|capi|0"}));
  EXPECT_EQ(server->Requests(), before + 1);

  server->SetAnswer(kAnswer);
  clock->Advance(std::chrono::seconds(86400));
  EXPECT_EQ(Describe(getHostInfo().amqp), Describe(r.amqp));  // still cached
  EXPECT_EQ(server->Requests(), before + 1);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(getHostInfo().amqp.size(), 4u);  // refreshed
  EXPECT_EQ(server->Requests(), before + 2);
}

TEST_F(DiscoveryTest, AnUnreachableServiceIsAskedTwiceThenTheConfigurationServes) {
  boot::MutableServices().discoverySaas = "https://127.0.0.1:1";
  DiscoveryResult r = getHostInfo();
  EXPECT_EQ(Describe(r.amqp), (std::vector<std::string>{"|cfg1|7973", "|cfg2|5671"}));
  EXPECT_EQ(CachedDiscovery().mqtt.size(), 1u);
}

TEST_F(DiscoveryTest, Ipv6OnlyModeReadsTheV6Sections) {
  utils::SetOnlyIpv6(true);
  boot::MutableServices().discoverySaas = "https://127.0.0.1:1";  // must not be used
  Configure("");
  DiscoveryResult r = getHostInfo();
  EXPECT_EQ(Describe(r.mqtt), (std::vector<std::string>{"|m6:8884|0"}));
  EXPECT_EQ(Describe(r.openapi), (std::vector<std::string>{"|api6.example|0"}));
  EXPECT_EQ(r.amqp.size(), 3u);
}

TEST_F(DiscoveryTest, AWrongSignatureIsRefusedByTheService) {
  boot::MutableServices().discoveryKey = "another-key-67890123";
  DiscoveryResult r = getHostInfo();
  EXPECT_EQ(Describe(r.amqp), (std::vector<std::string>{"|cfg1|7973", "|cfg2|5671"}));
}

}  // namespace
}  // namespace agent::msgq
