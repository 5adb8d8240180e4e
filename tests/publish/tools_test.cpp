/*
 * Tests how a synchronisation map is applied and how it is fetched. DealSyncInfo stores the map's
 * "db" rows as tags, fetches each listed tool that is missing or whose sum differs, and sends one
 * tool report with a status per tool. A fetched resolver file makes the daemon socket receive the
 * resolver file list, but only while the resolver is enabled. SyncDbByHttp posts a signed body,
 * queues the response map, and keeps retrying on a fixed schedule of pauses recorded by the fake
 * clock.
 */
#include "publish/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "boot/platform_services.hpp"
#include "boot/resolver_files.hpp"
#include "boot/startup_facts.hpp"
#include "db/reporting_fixture.hpp"
#include "msgq/local_messages.hpp"
#include "publish/sync_by_http.hpp"
#include "publish/sync_queue.hpp"
#include "publish/tag_store.hpp"
#include "support/brokers.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/unix_listener.hpp"
#include "support/wait.hpp"
#include "utils/clock.hpp"
#include "utils/thread.hpp"

namespace agent::publish {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ToolsTest : public db::ReportingFixture {
 protected:
  void SetUp() override {
    ReportingFixture::SetUp();
    // Relative tool names resolve under this directory, so "bin/t1" is dir/plugin/bin/t1.
    boot::MutableRuntime().pluginDir = dir / "plugin";
    boot::MutableRuntime().daemonSock = dir / "daemon.sock";
    // Off by default; only the resolver test turns it on.
    boot::MutableRuntime().dotEnabled = false;
    clock = std::make_shared<utils::FakeClock>();
    utils::SetClock(clock);
    // Only "/t" is served, so "/missing" always fails.
    http.server().Get("/t", [](const httplib::Request&, httplib::Response& res) { res.set_content("tool", "text/plain"); });
    http.Start();
  }
  void TearDown() override {
    utils::SetClock(nullptr);
    ReportingFixture::TearDown();
  }
  std::optional<json> ToolReport() {
    // Skips reports with other keys and gives nullopt after a second with nothing new.
    while (auto m = msgq::AmqpOutbound().PollFor(1s))
      if (m->Key == "SN1.agent.publish.tool.report.v1") return json::parse(m->Payload);
    return std::nullopt;
  }

  std::shared_ptr<utils::FakeClock> clock;
  testing::HttpServer http;
};

// The first 32 characters of md5sum output, the hex sum, in capitals, which shows the comparison
// ignores case.
std::string UpperMd5(const std::string& path) {
  std::string sum = testing::Run("md5sum", {path}).out.substr(0, 32);
  std::transform(sum.begin(), sum.end(), sum.begin(), ::toupper);
  return sum;
}

TEST_F(ToolsTest, UnitsAreStoredAndMissingOrChangedToolsFetched) {
  // A "db" row's scriptAddr resolves under this directory, as the StoredTag check shows.
  boot::MutableRuntime().businessDir = dir / "business";
  testing::WriteFile(dir / "plugin/bin/t1", "current");
  testing::WriteFile(dir / "plugin/bin/t3", "old bytes");
  json map = {
      {"db", json::array({{{"tag", "u1"}, {"sn", "SN1"}, {"scriptType", "business"}, {"scriptAddr", "u1/run.sh"}}})},
      {"tool", json::array({
                   // current (its sum in capitals): nothing is fetched, so the bad URL does not matter
                   {{"name", "bin/t1"}, {"ver", "1"}, {"url", http.Url("/missing")}, {"md5", UpperMd5(dir / "plugin/bin/t1")}},
                   // no sum: always fetched
                   {{"name", dir / "abs/t2"}, {"ver", "2"}, {"url", http.Url("/t")}, {"md5", ""}},
                   // changed, and its URL fails four times: the old file comes back
                   {{"name", "bin/t3"}, {"ver", "3"}, {"url", http.Url("/missing")}, {"md5", "abc"}},
                   "not an object",
               })},
  };
  DealSyncInfo(nullptr, map);
  EXPECT_EQ(StoredTag("u1", "SN1").Name, dir / "business/u1/run.sh");

  auto report = ToolReport();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["scriptType"], "tool");
  EXPECT_EQ((*report)["Sn"], "SN1");
  const json& results = (*report)["result"];
  // Three results for four entries: the entry that is not an object yields none.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (json{{"name", "bin/t1"}, {"ver", "1"}, {"status", 0}, {"errmsg", ""}}));
  // Status 0 means already current, 1 fetched, 2 failed with a non-empty errmsg.
  EXPECT_EQ(results[1]["status"], 1);
  EXPECT_EQ(results[2]["name"], "bin/t3");
  EXPECT_EQ(results[2]["status"], 2);
  EXPECT_NE(results[2]["errmsg"], "");

  EXPECT_EQ(testing::ReadFile(dir / "abs/t2"), "tool");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "abs/t2").c_str(), &st), 0);
  // A fetched tool is left with mode 0775.
  EXPECT_EQ(st.st_mode & 0777, 0775u);
  EXPECT_EQ(testing::ReadFile(dir / "plugin/bin/t3"), "old bytes");
  // The restored file keeps its old bytes and no ".bak" copy is left behind.
  EXPECT_FALSE(testing::Exists(dir / "plugin/bin/t3.bak"));
  // The four failing fetches of t3 are preceded by pauses of 0, 1, 2 and 3 seconds; no other tool
  // pauses.
  EXPECT_EQ(clock->Sleeps(), (std::vector<utils::Duration>{0s, 1s, 2s, 3s}));
}

TEST_F(ToolsTest, AFetchedResolverFileRestartsTheResolverWhenItIsInUse) {
  // Captures whatever is sent to the daemon socket.
  testing::UnixListener daemon(dir / "daemon.sock");
  json map = {{"tool", json::array({{{"name", "unbound.conf"}, {"url", http.Url("/t")}}})}};
  DealSyncInfo(nullptr, map);  // resolver switching off: the daemon hears nothing
  EXPECT_EQ(daemon.ReadAllWithin(300ms), std::nullopt);

  boot::MutableRuntime().dotEnabled = true;
  DealSyncInfo(nullptr, map);
  // Empty input when nothing arrives within 2 s.
  auto sent = msgq::DecodeReportMsg(daemon.ReadAllWithin(2s).value_or(""));
  EXPECT_EQ(sent.msg.MsgType, boot::kResolverFilesMsgType);
  std::string files = json::parse(sent.msg.MsgBody)["UnboundFiles"];
  for (const char* f : {"unbound", "unbound.conf", "named.root"}) EXPECT_NE(files.find(f), std::string::npos) << files;
  // Three names separated by exactly two commas.
  EXPECT_EQ(std::count(files.begin(), files.end(), ','), 2);
}

TEST_F(ToolsTest, BlockedMapsAndUnreadableToolListsSendNoReport) {
  DealSyncInfo(nullptr, json{{"blocked", 1}});
  EXPECT_EQ(ToolReport(), std::nullopt);
  // Parameters that are not a usable tool list: an object, an entry whose name is not a string,
  // and text that is not JSON.
  for (const char* param : {"{}", R"([{"name":1}])", "nope"}) {
    db::Tag task;
    task.Param = param;
    toolHandler(nullptr, task);
    EXPECT_EQ(ToolReport(), std::nullopt) << param;
  }
  DealSyncInfo(nullptr, std::nullopt);  // no map in time: nothing to apply, still a report
  auto report = ToolReport();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["result"], json::array());
}

TEST_F(ToolsTest, TheSynchronisationRequestIsSignedOverTheExactBody) {
  testing::TestPki pki(dir.path());
  testing::HttpsServer openApi(pki.serverCert.c_str(), pki.serverKey.c_str());
  std::string body, sign, appid;
  openApi.server().Post(kSyncPath, [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    sign = req.get_header_value("sign");
    appid = req.get_header_value("appid");
    res.status = 500;  // the body counts whatever the status
    res.set_content(R"({"blocked":1})", "application/json");
  });
  int port = openApi.Start();
  boot::MutableServices() = boot::DefaultPlatformServices();
  boot::MutableServices().httpsCa = pki.ca;
  boot::MutableServices().openapiSecret = "0123456789abcdef0123456789abcdef";
  // Drained first, so the map read below can only come from this call.
  while (SyncQueue().TryGet()) {
  }

  SyncDbByHttp({msgq::hostInfo{"", "localhost:" + std::to_string(port), 0}}, utils::StopToken{});
  auto map = SyncQueue().TryGet();
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (json{{"blocked", 1}}));
  EXPECT_EQ(appid, "10000");
  json sent = json::parse(body);
  EXPECT_TRUE(sent["System"].is_null());
  EXPECT_TRUE(sent["Business"].is_null());
  EXPECT_EQ(sent["Version"], boot::kAgentVersion);
  EXPECT_EQ(sent["Sn"], "SN1");
  // The signed text is appid, then secret, then body: "10000" followed by the 32-character secret
  // gives "10000" + "0123456789abcdef…".
  testing::WriteFile(dir / "signed", "100000123456789abcdef0123456789abcdef" + body);
  // The sign is the sha256 hex digest of the unwrapped base64 of that text.
  auto expected = testing::Shell("base64 -w0 < '" + (dir / "signed") + "' | sha256sum").out.substr(0, 64);
  EXPECT_EQ(sign, expected);
}

TEST_F(ToolsTest, TheSynchronisationIsRetriedInRoundsOverTheHostsWithALongPauseEveryCycle) {
  // Nothing listens on these ports: every attempt fails at once.
  using std::chrono::seconds;
  const utils::Duration s5 = seconds(5), s10 = seconds(10), s600 = seconds(600);
  struct Case {
    std::vector<msgq::hostInfo> hosts;
    std::vector<utils::Duration> pauses;  // the first cycle and the start of the next
  } cases[] = {
      {{{"", "127.0.0.1:1", 0}}, {s10, s10, s10, s10, s10, s10, s10, s10, s10, s10, s600, s10}},
      {{{"", "127.0.0.1:1", 0}, {"", "127.0.0.1:2", 0}}, {s5, s10, s5, s10, s5, s10, s5, s10, s5, s10, s5, s600, s5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts.size());
    // Pauses recorded by earlier cases are skipped.
    const std::size_t before = clock->Sleeps().size();
    {
      utils::Thread sync("sync", [&](const utils::StopToken& stop) { SyncDbByHttp(c.hosts, stop); });
      ASSERT_TRUE(testing::WaitUntil([&] { return clock->Sleeps().size() >= before + c.pauses.size(); }, 20s));
    }
    auto sleeps = clock->Sleeps();
    // Only as many pauses as the case lists are compared, so any extra pause taken before the
    // thread ends does not matter.
    EXPECT_EQ(std::vector<utils::Duration>(sleeps.begin() + static_cast<std::ptrdiff_t>(before),
                                           sleeps.begin() + static_cast<std::ptrdiff_t>(before + c.pauses.size())),
              c.pauses);
  }
}

}  // namespace
}  // namespace agent::publish
