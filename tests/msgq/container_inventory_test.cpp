#include "msgq/container_inventory.hpp"

#include <gtest/gtest.h>

#include "boot/settings.hpp"
#include "msgq/local_messages.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_listener.hpp"
#include "utils/command.hpp"
#include "utils/env.hpp"

namespace agent::msgq {
namespace {

using nlohmann::json;

// A container engine on a Unix socket answering from a table of containers, and a "docker"
// program that prints a container's environment file.
class ContainerInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = {utils::LookupEnv("DOCKER_HOST"), utils::LookupEnv("PATH")};
    utils::Setenv("DOCKER_HOST", "unix://" + (dir / "engine.sock"));
    testing::WriteFile(dir / "bin/docker", "#!/bin/sh\n[ \"$2\" = shop_app_6 ] && printf 'A=1\\nLINE=7\\n'\n", 0755);
    utils::Setenv("PATH", (dir / "bin") + ":" + *saved[1]);
    boot::MutableSettingsMap() = {{"Sn", "SN1"}, {"Mode", "x86"}, {"Pipe", "small"}};
    boot::MutableRuntime().agentSock = dir / "agent.sock";

    auto container = [](const std::string& id, const std::string& name, const std::string& state, json labels,
                        json env) {
      return json{{"list", {{"Id", id}, {"Names", {name}}, {"State", state}}},
                  {"inspect", {{"Id", id}, {"State", {{"Status", state}}}, {"Config", {{"Labels", labels}, {"Env", env}}}}}};
    };
    containers = {
        container("n2", "/lan_Network_2", "running", json::object(), json::array()),
        container("c1", "/shop_app_1", "running", {{"Network", "host"}}, json::array()),
        container("c2", "/shop_app_2", "running", {{"Network", "corvane_vnet"}}, {"\"LINE=3\"", "B=2"}),
        container("c3", "/shop_app_3", "running", {{"Network", "corvane_vnet"}}, {"LINE=x"}),
        container("c4", "/shop_app_4", "running", {{"Network", "n2"}}, json::array()),
        container("c5", "/shop_app_5", "exited", {{"Network", "host"}}, json::array()),
        container("c6", "/shop_app_6", "running", nullptr, json::array()),  // line from its env file
        container("w1", "/web", "running", {{"Network", "host"}}, json::array()),
        container("w2", "/a_b", "running", {{"Network", "host"}}, json::array()),
        container("w3", "/a_b_c_d", "running", {{"Network", "host"}}, json::array()),
    };
    engine.server().Get("/containers/json", [this](const httplib::Request& req, httplib::Response& res) {
      json list = json::array();
      for (const auto& c : containers)
        if (req.get_param_value("all") == "1" || c["list"]["State"] == "running") list.push_back(c["list"]);
      res.set_content(list.dump(), "application/json");
    });
    engine.server().Get(R"(/containers/([^/]+)/json)", [this](const httplib::Request& req, httplib::Response& res) {
      for (const auto& c : containers)
        if (c["list"]["Id"] == req.matches[1]) return res.set_content(c["inspect"].dump(), "application/json");
      res.status = 404;
    });
    engine.StartOnUnixSocket(dir / "engine.sock");
  }
  void TearDown() override {
    engine.Stop();
    saved[0] ? utils::Setenv("DOCKER_HOST", *saved[0]) : utils::Unsetenv("DOCKER_HOST");
    utils::Setenv("PATH", *saved[1]);
  }

  testing::TempDir dir;
  std::vector<std::optional<std::string>> saved;
  std::vector<json> containers;
  testing::HttpServer engine;
};

TEST_F(ContainerInventoryTest, BusinessContainersWithTheirLines) {
  auto got = getContainers();
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> listed;
  for (const auto& c : *got) listed.push_back(c.Name + ":" + std::to_string(c.Line) + ":" + c.Status);
  EXPECT_EQ(listed, (std::vector<std::string>{"shop_app_1:1:running", "shop_app_2:3:running", "shop_app_3:1:running",
                                              "shop_app_4:2:running", "shop_app_5:0:exited", "shop_app_6:7:running"}));
}

TEST_F(ContainerInventoryTest, WithoutAnEngineBusinessDirectoriesAreTheInventory) {
  boot::MutableSettingsMap()["Deploy"] = "elf";
  boot::MutableRuntime().businessDir = dir / "business";
  testing::WriteFile(dir / "business/shop_app_1/enable", "1\n");
  testing::WriteFile(dir / "business/shop_app_2/run.sh", "");
  testing::WriteFile(dir / "business/other/enable", "1");
  auto got = getContainers();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "shop_app_1");
  EXPECT_EQ((*got)[0].Line, 1);
  EXPECT_EQ((*got)[0].Status, "running");
}

TEST_F(ContainerInventoryTest, TheReportGoesThroughTheWorkerSocket) {
  testing::UnixListener worker(dir / "agent.sock");
  ReportAllContainers(false);
  auto sent = DecodeReportMsg(worker.ReadAllWithin(std::chrono::seconds(5)).value_or(""));
  EXPECT_EQ(sent.msg.MsgKey, "agent.report.container");
  json report = json::parse(sent.msg.MsgBody);
  EXPECT_EQ(report["Sn"], "SN1");
  EXPECT_EQ(report["container"].size(), 6u);
  EXPECT_EQ(report["container"][0], (json{{"name", "shop_app_1"}, {"line", 1}, {"status", "running"}}));

  engine.Stop();  // no engine: nothing is sent
  ReportAllContainers(false);
  EXPECT_EQ(worker.ReadAllWithin(std::chrono::milliseconds(300)), std::nullopt);
}

TEST_F(ContainerInventoryTest, KillStopsTheDeviceInformationPlugin) {
  if (utils::Getenv("AGENT_TEST_OWN_PID_NAMESPACE") != "1")
    GTEST_SKIP() << "stops processes by name across the box; needs the PID namespace of scripts/test.sh";
  testing::UnixListener worker(dir / "agent.sock");
  utils::Command plugin = utils::CmdShell("/bin/sh", {"-c", "sleep 20", "devinfo"});
  plugin.SetStderr(utils::Command::Output::Discard);
  ASSERT_FALSE(plugin.Start());
  ReportAllContainers(true);
  auto status = plugin.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status & 0x7f, SIGTERM);
}

}  // namespace
}  // namespace agent::msgq
