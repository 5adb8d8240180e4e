// Recovery from the platform's file service: which package, how often it is tried and
// through which resolvers, and that it runs once per day of the month.
#include <gtest/gtest.h>

#include "boot/platform_services.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/recovery.hpp"

namespace agent::daemon {
namespace {

using namespace std::chrono_literals;

// PackageFlavour chooses the package name. An iot packtype gives ndk. plus the platform; otherwise
// a recognised mode decides, and with no mode the machine decides. An unrecognised machine such as
// riscv64 gives an empty flavour.
TEST(PackageFlavourTest, ChosenFromPackTypePlatformModeAndArchitecture) {
  struct Case {
    std::string packtype, platform, mode, machine, flavour;
  };
  std::vector<Case> cases = {
      {"iot", "zezev", "x86", "x86_64", "ndk.zezev"},
      {"iot", "saas", "", "aarch64", "ndk.saas"},
      {"", "saas", "arm", "x86_64", "arm64"},
      {"", "saas", "android-armv7", "x86_64", "arm32"},
      {"", "saas", "mips", "x86_64", "mips"},
      {"", "saas", "", "armv7l", "arm32"},
      {"", "saas", "", "x86_64", "x86"},
      {"", "saas", "", "aarch64", "arm64"},
      {"", "saas", "", "riscv64", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PackageFlavour(c.packtype, c.platform, c.mode, c.machine), c.flavour)
        << c.packtype << "/" << c.platform << "/" << c.mode << "/" << c.machine;
}

class RecoveryTest : public DaemonFixture {
 protected:
  // Mode android-armv7 selects the arm32 package, which is served at the path the tests count
  // requests for.
  void SetUp() override {
    DaemonFixture::SetUp();
    boot::MutableServices().fileServiceUrl = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
    boot::MutableRuntime().dotEnabled = true;
    boot::MutableRuntime().fallbackResolvers = {"127.0.0.1:5301", "127.0.0.1:5302", "127.0.0.1:5303", "127.0.0.1:5304"};
    utils::Setenv("DOT_NAMESERVER", "127.0.0.1:5300");
    boot::MutableSettingsMap() = {{"Mode", "android-armv7"}};
    Serve("/agent-recovery-r/agent.arm32.zip", {{"agent.ndk", "recovered agent", S_IFREG | 0644}});
  }
  void TearDown() override {
    utils::Unsetenv("DOT_NAMESERVER");
    DaemonFixture::TearDown();
  }
};

TEST_F(RecoveryTest, FivePackageDownloadsThroughTheFallbackResolversThenOncePerDayOfTheMonth) {
  // Four 503 answers and then success make five requests. The sleep between tries grows by one
  // minute after each failure: 1, 2, 3 and 4 minutes.
  failuresLeft = 4;
  EXPECT_TRUE(agentRecoveryByHTTP(utils::StopToken()));
  EXPECT_EQ(Requests("/agent-recovery-r/agent.arm32.zip"), 5);
  EXPECT_EQ(clock->Sleeps(), (std::vector<utils::Duration>{1min, 2min, 3min, 4min}));
  EXPECT_EQ(testing::ReadFile(dir / "agent"), "recovered agent");
  EXPECT_EQ(ModeOf(dir / "agent"), 0775u);
  EXPECT_FALSE(testing::Exists(dir / "backup/agent"));
  EXPECT_EQ(utils::Getenv("DOT_NAMESERVER"), "127.0.0.1:5300");  // handed back

  // Refused later the same day, and on the same day of the next month.
  EXPECT_FALSE(agentRecoveryByHTTP(utils::StopToken()));
  clock->Advance(std::chrono::days(30));
  // Recovery is refused again, and no further request is made.
  EXPECT_FALSE(agentRecoveryByHTTP(utils::StopToken()));
  EXPECT_EQ(Requests("/agent-recovery-r/agent.arm32.zip"), 5);

  // The next day: five failures give up, and the resolver in use is handed back.
  clock->Advance(std::chrono::days(1));
  // With every request failing, exactly five more attempts are made before recovery gives up.
  failuresLeft = 100;
  EXPECT_FALSE(agentRecoveryByHTTP(utils::StopToken()));
  EXPECT_EQ(Requests("/agent-recovery-r/agent.arm32.zip"), 10);
  EXPECT_EQ(utils::Getenv("DOT_NAMESERVER"), "127.0.0.1:5300");
}

TEST_F(RecoveryTest, TheFallbackResolversAreTriedInListOrder) {
  std::vector<std::string> seen;
  // The fixture's server is stopped, and a server that records DOT_NAMESERVER at each request and
  // always answers 503 takes over.
  http.Stop();
  testing::HttpServer recording;
  recording.server().Get(R"(/(.+))", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(utils::Getenv("DOT_NAMESERVER"));
    res.status = 503;
  });
  recording.Start();
  boot::MutableServices().fileServiceUrl = "http://127.0.0.1:" + std::to_string(recording.port());
  clock->Advance(std::chrono::days(2));  // another day than the other test's
  EXPECT_FALSE(agentRecoveryByHTTP(utils::StopToken()));
  // The first try uses the resolver already set, then each retry moves to the next fallback in
  // list order.
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:5300", "127.0.0.1:5301", "127.0.0.1:5302", "127.0.0.1:5303",
                                            "127.0.0.1:5304"}));
}

}  // namespace
}  // namespace agent::daemon
