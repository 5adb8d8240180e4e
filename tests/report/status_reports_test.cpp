/*
 * Tests the three report senders against a seeded tag table: the initial report, the version
 * report schedule and the heartbeat. The version and heartbeat loops never return on their own, so
 * a fake clock replaces the global one. At each Sleep it drains the AMQP outbound queue into
 * readable strings, then throws Stop once its pause budget is spent. TearDown resets the global
 * clock and MQTT switch so later tests start from defaults.
 */
#include "report/status_reports.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "db/reporting_fixture.hpp"
#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "msgq/outbound.hpp"
#include "utils/clock.hpp"

namespace agent::report {
namespace {

// A fake clock that notes, at every pause, which reports were handed over since the last one
// (with the local hour and the "Action" member), and ends the schedule after `limit` pauses.
class ScheduleClock : public utils::FakeClock {
 public:
  struct Stop {};
  ScheduleClock(std::chrono::system_clock::time_point start, int limit) : FakeClock(start), limit_(limit) {}
  void Sleep(utils::Duration d) override {
    // Every message queued since the previous pause is stamped with the current time, before this
    // pause advances the clock.
    while (auto m = msgq::AmqpOutbound().TryGet()) {
      std::time_t t = std::chrono::system_clock::to_time_t(Now());
      std::tm local{};
      localtime_r(&t, &local);
      // Messages other than version reports are kept as key and raw payload, for example
      // "agent.heart.v1 SN1".
      if (m->Key.find("runningVersion") == std::string::npos) {
        reports.push_back(m->Key + " " + m->Payload);
        continue;
      }
      auto body = nlohmann::json::parse(m->Payload);
      // tm_hour is not zero-padded, so a report at 05:00 with Action 0 is recorded as "5:00 Action
      // 0".
      reports.push_back(std::to_string(local.tm_hour) + ":00 Action " + body["Action"].dump());
    }
    // The queue is drained before the check, so the pause that throws still records its messages.
    // With limit 8, eight pauses happen and the ninth throws.
    if (++count_ > limit_) throw Stop{};
    FakeClock::Sleep(d);
  }
  std::vector<std::string> reports;

 private:
  int limit_;
  int count_ = 0;
};

class StatusReportsTest : public db::ReportingFixture {
 protected:
  void SetUp() override {
    ReportingFixture::SetUp();
    // Only b1 and agent are status 1 on SN1; b2 and p1 are status 0 and b3 belongs to another
    // serial number. The initial report is expected to list only b1's ids.
    Seed("INSERT INTO tag (id, sn, version, checksum, type, status, businessId, versionId, create_time) VALUES"
         " ('b1', 'SN1', 'v', 'c', 'business', 1, 7, 9, 0),"
         " ('b2', 'SN1', 'v', 'c', 'business', 0, 8, 1, 0),"
         " ('agent', 'SN1', 'v', 'c', 'business', 1, 1, 1, 0),"
         " ('b3', 'OTHER', 'v', 'c', 'business', 1, 5, 5, 0),"
         " ('p1', 'SN1', 'v', 'c', 'plugin', 0, 3, 3, 0);");
  }
  void TearDown() override {
    utils::SetClock(nullptr);
    boot::SetMqttEnabled(true);
    DbFixture::TearDown();
  }
};

TEST_F(StatusReportsTest, InitialReportListsOnlyRunningUnitsOfThisDevice) {
  InitReport();
  auto m = msgq::AmqpOutbound().TryGet();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Key, "agent.report.init.v1");
  auto body = nlohmann::json::parse(m->Payload);
  EXPECT_EQ(body["System"].dump(), "[]");
  EXPECT_EQ(body["Business"].dump(), R"([{"BusinessId":7,"VersionId":9}])");
  EXPECT_EQ(body["Version"], boot::kAgentVersion);
  EXPECT_EQ(body["Sn"], "SN1");
  std::vector<std::string> keys;
  // ordered_json keeps the members in payload order; plain json would sort them and hide the order
  // actually sent.
  auto ordered = nlohmann::ordered_json::parse(m->Payload);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));  // members in ascending byte order
}

TEST_F(StatusReportsTest, VersionReportsAtStartAnHourLaterThenEarlyMornings) {
  std::tm noon{};
  std::time_t t = std::time(nullptr);
  localtime_r(&t, &noon);
  noon.tm_hour = 12;
  noon.tm_min = noon.tm_sec = 0;
  // A value of -1 lets mktime choose daylight saving itself, so the start stays 12:00 local time.
  noon.tm_isdst = -1;
  auto clock = std::make_shared<ScheduleClock>(std::chrono::system_clock::from_time_t(std::mktime(&noon)), 8);
  utils::SetClock(clock);
  EXPECT_THROW(VersionReport(utils::StopToken{}), ScheduleClock::Stop);
  // 12:00, 13:00, (21:00 none), 05:00 and 2 hours' pause, (15:00, 23:00 none), 07:00.
  EXPECT_EQ(clock->reports, (std::vector<std::string>{"12:00 Action 1", "13:00 Action 0", "5:00 Action 0",
                                                      "7:00 Action 0"}));
}

TEST_F(StatusReportsTest, HeartbeatCarriesTheSerialNumberEveryFiveMinutes) {
  // With limit 2, two five-minute pauses complete and the third Sleep throws after draining, which
  // yields three heartbeats.
  auto clock = std::make_shared<ScheduleClock>(std::chrono::system_clock::now(), 2);
  utils::SetClock(clock);
  EXPECT_THROW(HeartBit(utils::StopToken{}), ScheduleClock::Stop);
  EXPECT_EQ(clock->Sleeps(), (std::vector<utils::Duration>{std::chrono::seconds(300), std::chrono::seconds(300)}));
  EXPECT_EQ(clock->reports, (std::vector<std::string>{"agent.heart.v1 SN1", "agent.heart.v1 SN1", "agent.heart.v1 SN1"}));
}

}  // namespace
}  // namespace agent::report
