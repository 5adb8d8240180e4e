// The reconnection policy, on the fake clock: no broker ever answers.
#include <gtest/gtest.h>

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/amqp_connection.hpp"
#include "utils/clock.hpp"

namespace agent::msgq {
namespace {

TEST(ReconnectTest, ThirtyAttemptsWithGrowingPausesThenTheWorkerEnds) {
  auto clock = std::make_shared<utils::FakeClock>(
      std::chrono::system_clock::time_point{std::chrono::seconds(2'500'000'000)});
  utils::SetClock(clock);
  boot::MutableServices() = boot::DefaultPlatformServices();
  boot::MutableServices().discoverySaas = "https://127.0.0.1:1";
  boot::MutableConfig() = boot::ConfigTree::Parse("mq: {hosts: ['127.0.0.1:1'], protocol: amqps, user: u, passwd: p}\n").value();
  boot::MutableRuntime().daemonSock = "/nonexistent/daemon.sock";
  Connection conn("publish", "agent", {});
  int attemptsBefore = Figures().amqpAttempts;
  EXPECT_THROW(conn.Reconnect(), log::PanicError);
  std::vector<utils::Duration> pauses;
  for (int i = 1; i <= 30; ++i) pauses.push_back(std::chrono::seconds(120 * i));
  EXPECT_EQ(clock->Sleeps(), pauses);
  EXPECT_EQ(Figures().amqpAttempts - attemptsBefore, 30);
  EXPECT_EQ(Figures().amqpStatus, 2);
  utils::SetClock(nullptr);
}

}  // namespace
}  // namespace agent::msgq
