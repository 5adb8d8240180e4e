// The clock check against local time servers, with the fake clock standing in for the box's
// clock (it records every setting instead of changing the machine's time).
#include "boot/clock_check.hpp"

#include <gtest/gtest.h>

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "support/captured_log.hpp"
#include "support/sntp_server.hpp"
#include "support/wait.hpp"

namespace agent::boot {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;

// Each test changes the process-wide clock, services and settings; TearDown puts all three back.
class ClockCheckTest : public ::testing::Test {
 protected:
  void TearDown() override {
    utils::SetClock(nullptr);
    MutableServices() = DefaultPlatformServices();
    MutableSettingsMap().clear();
  }
  // The box's clock reads `unixSeconds`.
  std::shared_ptr<utils::FakeClock> ClockAt(long long unixSeconds) {
    // The code under test reads and sets time through this fake clock instead of the machine's.
    auto clock = std::make_shared<utils::FakeClock>(std::chrono::system_clock::time_point{Seconds(unixSeconds)});
    utils::SetClock(clock);
    return clock;
  }
  void UseServers(std::vector<std::string> servers) { MutableServices().ntpServers = std::move(servers); }

  testing::CapturedLog log;
  utils::StopToken stop;
};

// Past the threshold the check ends without asking any server or sleeping.
TEST_F(ClockCheckTest, AClockAlreadySetEndsTheCheckAtOnce) {
  testing::SntpServer server;
  UseServers({server.Endpoint()});
  auto clock = ClockAt(kClockSetAfter + 1);
  checkTimeLoop(stop);
  EXPECT_EQ(log.Count("checkTime over"), 1);
  EXPECT_EQ(log.Count("time does not sync"), 0);
  EXPECT_EQ(server.Requests(), 0);
  EXPECT_TRUE(clock->Sleeps().empty());
}

// Servers are asked in list order: the silent one costs a real 5-second timeout, the second
// answers, and the third is never asked; one 10 s sleep is recorded.
TEST_F(ClockCheckTest, AClockInThePastIsSetFromTheFirstServerThatAnswersThenTheCheckEnds) {
  testing::SntpServer silent(false), answering(true, Seconds(3600)), unused;
  UseServers({silent.Endpoint(), answering.Endpoint(), unused.Endpoint()});
  auto clock = ClockAt(1577836800);  // 2020
  const auto started = std::chrono::steady_clock::now();
  checkTimeLoop(stop);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s) << "a silent server costs its 5 seconds";

  auto sets = clock->SystemTimeSets();
  ASSERT_EQ(sets.size(), 1u);
  // The time set lies within 3 s of the time the answering server served.
  EXPECT_LT(std::chrono::abs(sets[0] - answering.Served()), 3s) << "set by the measured offset";
  EXPECT_EQ(silent.Requests(), 1);
  EXPECT_EQ(unused.Requests(), 0);
  EXPECT_EQ(clock->Sleeps(), std::vector<utils::Duration>{utils::Duration(10s)});
  EXPECT_EQ(log.Count("[time does not sync... 1577836800]"), 1) << log.Text();
  EXPECT_EQ(log.Count("Failed to get time from NTP:"), 1);
  EXPECT_EQ(log.Count("i/o timeout"), 1);
  EXPECT_EQ(log.Count("set system time successfully"), 1);
  EXPECT_EQ(log.Count("checkTime over"), 1);
}

// A clock reading exactly kClockSetAfter is treated as unset, so the comparison is strict.
TEST_F(ClockCheckTest, TheThresholdSecondItselfCountsAsNotSet) {
  testing::SntpServer server;
  UseServers({server.Endpoint()});
  auto clock = ClockAt(kClockSetAfter);
  checkTimeLoop(stop);
  EXPECT_EQ(log.Count("time does not sync"), 1);
  EXPECT_EQ(clock->SystemTimeSets().size(), 1u);
}

// Refused settings never end the loop: the check runs on a thread until the second server has been
// asked twice, that is two full passes, and is then stopped.
TEST_F(ClockCheckTest, AClockThatCannotBeSetIsTriedWithEveryServerOnEveryPass) {
  testing::SntpServer first, second;
  UseServers({first.Endpoint(), second.Endpoint()});
  auto clock = ClockAt(1577836800);
  clock->RefuseSystemTime("settimeofday: operation not permitted");
  utils::Thread check("clock-check", checkTimeLoop);
  ASSERT_TRUE(testing::WaitUntil([&] { return second.Requests() >= 2; }, 10s));
  check.RequestStop();
  check.Join();
  EXPECT_GE(first.Requests(), 2);
  // Two servers on each of at least two passes give at least 4 failure lines.
  EXPECT_GE(log.Count("Failed to set system time: settimeofday: operation not permitted\n"), 4) << log.Text();
  EXPECT_EQ(log.Count("set system time successfully"), 0);
}

// Only packtype "iot" starts the thread; with the clock already set it ends by itself, so Join
// returns.
TEST_F(ClockCheckTest, OnlyIotBoxesCheckTheClock) {
  ClockAt(kClockSetAfter + 1);
  MutableSettingsMap()["packtype"] = "elf";
  EXPECT_FALSE(StartClockCheck().Running());
  MutableSettingsMap()["packtype"] = "iot";
  utils::Thread check = StartClockCheck();
  EXPECT_TRUE(check.Running());
  check.Join();
  EXPECT_EQ(log.Count("checkTime over"), 1);
}

}  // namespace
}  // namespace agent::boot
